// prepare-model SOURCE OUTPUT [SHA256]
//
// Turns the FLOAT16 ONNX export of the segmentation network into a model that OpenCV's dnn
// module reads: OpenCV 4.6 supports no FLOAT16 tensors and needs the nodes in topological
// order. FLOAT16 initializers and Constant tensors become FLOAT (every half value is exact in
// float, so the weights lose nothing), the float/half Cast nodes go, only the first output is
// kept (with the nodes it needs) and the nodes are sorted. The result is checked by running it
// through OpenCV, and against SHA256 when given (the app reads only the pinned model), before
// it is moved into place.
#include <QCryptographicHash>
#include <QFile>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <onnx/checker.h>
#include <onnx/onnx_pb.h>
#include <opencv2/dnn.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using onnx::TensorProto;

[[noreturn]] void fail(const std::string& text) {
    throw std::runtime_error(text);
}

float halfToFloat(std::uint16_t h) {
    const std::uint32_t sign = std::uint32_t(h & 0x8000) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1f;
    const std::uint32_t mantissa = h & 0x3ff;
    if (exponent == 0) { // zero or subnormal: mantissa * 2^-24, exact in float
        const float magnitude = std::ldexp(float(mantissa), -24);
        return sign ? -magnitude : magnitude;
    }
    if (exponent == 31) // infinity or NaN
        return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

// Rewrites a FLOAT16 tensor as FLOAT in place; other tensors are left alone.
bool widen(TensorProto& tensor) {
    if (tensor.data_type() != TensorProto::FLOAT16)
        return false;
    if (tensor.has_data_location() && tensor.data_location() == TensorProto::EXTERNAL)
        fail("tensor " + tensor.name() + " keeps its data outside the model file");
    std::vector<float> values;
    if (tensor.has_raw_data()) {
        const std::string& raw = tensor.raw_data();
        if (raw.size() % 2 != 0)
            fail("tensor " + tensor.name() + " has an odd number of FLOAT16 bytes");
        values.resize(raw.size() / 2);
        for (std::size_t i = 0; i < values.size(); ++i) {
            std::uint16_t h;
            std::memcpy(&h, raw.data() + 2 * i, 2); // ONNX raw data is little-endian
            values[i] = halfToFloat(h);
        }
    } else {
        // FLOAT16 without raw data sits in int32_data, one half per element.
        for (const std::int32_t v : tensor.int32_data())
            values.push_back(halfToFloat(std::uint16_t(v)));
    }
    tensor.clear_int32_data();
    tensor.set_data_type(TensorProto::FLOAT);
    tensor.set_raw_data(values.data(), values.size() * sizeof(float));
    return true;
}

void widen(onnx::ValueInfoProto& value) {
    auto* type = value.mutable_type();
    if (type->has_tensor_type() && type->tensor_type().elem_type() == TensorProto::FLOAT16)
        type->mutable_tensor_type()->set_elem_type(TensorProto::FLOAT);
}

bool isFloatCast(const onnx::NodeProto& node) {
    if (node.op_type() != "Cast" || node.input_size() != 1 || node.output_size() != 1)
        return false;
    for (const auto& attribute : node.attribute())
        if (attribute.name() == "to")
            return attribute.i() == TensorProto::FLOAT || attribute.i() == TensorProto::FLOAT16;
    return false;
}

struct Counts {
    int initializers = 0, constants = 0, casts = 0, pruned = 0;
};

void keepFirstOutput(onnx::GraphProto& graph) {
    if (graph.output_size() == 0)
        fail("the graph has no output");
    while (graph.output_size() > 1)
        graph.mutable_output()->RemoveLast();
}

// Drops the Cast nodes between float and half: with every tensor FLOAT they do nothing.
// A cast that yields the graph output hands that name to whatever fed it.
void removeCasts(onnx::GraphProto& graph, Counts& counts) {
    std::unordered_set<std::string> graphOutputs;
    for (const auto& output : graph.output())
        graphOutputs.insert(output.name());
    std::unordered_set<std::string> graphInputs;
    for (const auto& input : graph.input())
        graphInputs.insert(input.name());

    std::unordered_map<std::string, std::string> rename;
    auto resolve = [&](std::string name) {
        for (auto it = rename.find(name); it != rename.end(); it = rename.find(name))
            name = it->second;
        return name;
    };

    auto* nodes = graph.mutable_node();
    std::vector<onnx::NodeProto> kept;
    for (auto& node : *nodes) {
        if (!isFloatCast(node)) {
            kept.push_back(std::move(node));
            continue;
        }
        const std::string& from = node.input(0);
        const std::string& to = node.output(0);
        if (graphOutputs.count(to)) {
            if (graphInputs.count(from))
                fail("a Cast joins the graph input to the graph output");
            rename[from] = to;
        } else {
            rename[to] = from;
        }
        ++counts.casts;
    }
    nodes->Clear();
    for (auto& node : kept) {
        for (auto& name : *node.mutable_input())
            if (!name.empty())
                name = resolve(name);
        for (auto& name : *node.mutable_output())
            name = resolve(name);
        *nodes->Add() = std::move(node);
    }
}

// Keeps only the nodes the graph outputs need, in an order where every tensor is made
// before it is used. Fails on a cycle or on a tensor nobody makes.
void pruneAndSort(onnx::GraphProto& graph, Counts& counts) {
    std::unordered_set<std::string> available;
    for (const auto& input : graph.input())
        available.insert(input.name());
    for (const auto& initializer : graph.initializer())
        available.insert(initializer.name());

    const int total = graph.node_size();
    std::unordered_map<std::string, int> producer;
    for (int i = 0; i < total; ++i)
        for (const auto& name : graph.node(i).output())
            producer[name] = i;

    std::vector<bool> needed(total, false);
    std::vector<std::string> pending;
    for (const auto& output : graph.output())
        pending.push_back(output.name());
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        const auto it = producer.find(name);
        if (it == producer.end()) {
            if (!available.count(name))
                fail("tensor " + name + " is used but never made");
            continue;
        }
        if (needed[it->second])
            continue;
        needed[it->second] = true;
        for (const auto& input : graph.node(it->second).input())
            if (!input.empty())
                pending.push_back(input);
    }

    // Kahn's algorithm, keeping the original order among nodes that are ready together.
    std::vector<int> missing(total, 0);
    std::unordered_map<std::string, std::vector<int>> consumers;
    for (int i = 0; i < total; ++i) {
        if (!needed[i])
            continue;
        std::set<std::string> inputs;
        for (const auto& input : graph.node(i).input())
            if (!input.empty() && !available.count(input))
                inputs.insert(input);
        missing[i] = int(inputs.size());
        for (const auto& input : inputs)
            consumers[input].push_back(i);
    }
    std::set<int> ready;
    for (int i = 0; i < total; ++i)
        if (needed[i] && missing[i] == 0)
            ready.insert(i);
    std::vector<int> order;
    while (!ready.empty()) {
        const int i = *ready.begin();
        ready.erase(ready.begin());
        order.push_back(i);
        for (const auto& output : graph.node(i).output())
            for (const int consumer : consumers[output])
                if (--missing[consumer] == 0)
                    ready.insert(consumer);
    }
    const auto neededCount = std::count(needed.begin(), needed.end(), true);
    if (std::ssize(order) != neededCount)
        fail("the graph has a cycle");

    google::protobuf::RepeatedPtrField<onnx::NodeProto> sorted;
    for (const int i : order)
        *sorted.Add() = graph.node(i);
    graph.mutable_node()->Swap(&sorted);
    counts.pruned = total - int(order.size());

    // Initializers nobody reads any more only cost space.
    std::unordered_set<std::string> used;
    for (const auto& node : graph.node())
        for (const auto& input : node.input())
            used.insert(input);
    auto* initializers = graph.mutable_initializer();
    for (int i = initializers->size() - 1; i >= 0; --i)
        if (!used.count(initializers->Get(i).name()))
            initializers->DeleteSubrange(i, 1);
}

void convert(onnx::ModelProto& model, Counts& counts) {
    auto& graph = *model.mutable_graph();
    keepFirstOutput(graph);
    for (auto& initializer : *graph.mutable_initializer())
        counts.initializers += widen(initializer);
    for (auto& node : *graph.mutable_node())
        if (node.op_type() == "Constant")
            for (auto& attribute : *node.mutable_attribute())
                if (attribute.has_t())
                    counts.constants += widen(*attribute.mutable_t());
    for (auto& input : *graph.mutable_input())
        widen(input);
    for (auto& output : *graph.mutable_output())
        widen(output);
    // Intermediate type annotations still say FLOAT16 and OpenCV needs none of them.
    graph.clear_value_info();
    removeCasts(graph, counts);
    pruneAndSort(graph, counts);
}

std::vector<int> declaredShape(const onnx::ValueInfoProto& value) {
    std::vector<int> shape;
    for (const auto& dim : value.type().tensor_type().shape().dim()) {
        if (!dim.has_dim_value())
            fail("the source's " + value.name() + " has a symbolic dimension");
        shape.push_back(int(dim.dim_value()));
    }
    return shape;
}

std::string text(const std::vector<int>& shape) {
    std::string s;
    for (const int d : shape) {
        if (!s.empty())
            s += 'x';
        s += std::to_string(d);
    }
    return s;
}

// Runs the prepared model in OpenCV on a smooth test pattern and checks that its output has
// the shape the source graph declares, with probabilities in 0..1.
void check(const std::string& path, const std::vector<int>& inputShape,
           const std::vector<int>& outputShape) {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(path);
    if (net.empty())
        fail("OpenCV read no network from the prepared model");
    cv::Mat input(int(inputShape.size()), inputShape.data(), CV_32F);
    const int planes = inputShape[1], rows = inputShape[2], columns = inputShape[3];
    auto* value = input.ptr<float>();
    for (int c = 0; c < planes; ++c)
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < columns; ++x)
                *value++ = 0.5f * std::sin(0.01f * float((c + 1) * x + y));
    net.setInput(input);
    const cv::Mat output = net.forward();
    const std::vector<int> got(output.size.p, output.size.p + output.dims);
    if (got != outputShape)
        fail("the prepared model gives an output of " + text(got) + ", the source graph " +
             text(outputShape));
    double low = 0.0, high = 0.0;
    cv::minMaxIdx(output, &low, &high);
    if (!(low >= 0.0 && high <= 1.0))
        fail("the prepared model's output leaves 0..1");
}

std::string sha256Of(const std::string& path) {
    QFile file(QString::fromStdString(path));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        fail("cannot read " + path + " back");
    return hash.result().toHex().toStdString();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: prepare-model SOURCE.onnx OUTPUT.onnx [SHA256]\n";
        return 2;
    }
    const std::filesystem::path source = argv[1];
    const std::filesystem::path output = argv[2];
    const std::string pinned = argc == 4 ? argv[3] : "";
    const std::filesystem::path temporary = output.string() + ".part-" + std::to_string(::getpid());
    try {
        onnx::ModelProto model;
        {
            std::ifstream in(source, std::ios::binary);
            if (!in || !model.ParseFromIstream(&in))
                fail("cannot read " + source.string() + " as an ONNX model");
        }
        if (model.graph().input_size() != 1 || model.graph().output_size() == 0)
            fail("expected one input and at least one output");
        const auto inputShape = declaredShape(model.graph().input(0));
        const auto outputShape = declaredShape(model.graph().output(0));
        if (inputShape.size() != 4)
            fail("expected a 4-dimensional input");

        Counts counts;
        convert(model, counts);
        onnx::checker::check_model(model);

        std::filesystem::create_directories(output.parent_path());
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            if (!out || !model.SerializeToOstream(&out) || !out.flush())
                fail("cannot write " + temporary.string());
        }
        check(temporary.string(), inputShape, outputShape);
        if (!pinned.empty()) {
            const std::string made = sha256Of(temporary.string());
            if (made != pinned)
                fail("the prepared model has SHA-256 " + made + ", not the pinned " + pinned +
                     "; the app would refuse it");
        }
        std::filesystem::rename(temporary, output);
        std::cout << "prepare-model: " << counts.initializers << " initializers and "
                  << counts.constants << " constants widened to FLOAT, " << counts.casts
                  << " casts and " << counts.pruned << " unused nodes removed; output "
                  << model.graph().output(0).name() << " " << text(outputShape) << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        std::cerr << "prepare-model: " << e.what() << "\n";
        return 1;
    }
}

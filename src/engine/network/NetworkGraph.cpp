/*
 * Turns an ONNX model into a list of layers and values with fixed shapes, for an executor to build
 * from. The protobuf is parsed from a file, in blocks between which a stop is noticed, or from
 * bytes in memory. A reader then walks the nodes in order and looks tensor names up in one table
 * of run-time values and constants, so that shape arithmetic is worked out while reading and
 * leaves no layers behind. An operator, attribute or form it does not support ends in a
 * NetworkError. Folding Relu and Add into convolutions is a separate step, rewrite(), which the
 * reading functions do not run.
 */
#include "NetworkGraph.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <onnx/onnx_pb.h>
#include <optional>
#include <set>
#include <unordered_map>

namespace {

using onnx::TensorProto;

// Marked noreturn so that callers can end a branch with it, as find() and constant() do, without a
// dummy value to return.
[[noreturn]] void fail(const std::string& text) {
    throw NetworkError(text);
}

// A tensor known while reading: made by a layer at run time, or a constant of the file (or
// folded from constants and static shapes).
struct Known {
    int value = -1; // a run-time value, or -1 for a constant
    // Filled for constants only; the shape of a run-time value is kept in the graph's values.
    std::vector<std::int64_t> dims;
    std::vector<std::int64_t> ints; // INT64 constants
    std::vector<float> floats;      // FLOAT constants
    // Tells which of the two lists holds a constant's values; it says nothing about a run-time
    // value.
    bool isFloat = false;
};

Known computed(int value) {
    Known known;
    known.value = value;
    return known;
}

// No dimensions give 1, since a scalar has one element; a dimension of 0 gives 0. Weights of 64 x
// 3 x 7 x 7 give 9408.
std::int64_t count(const std::vector<std::int64_t>& dims) {
    std::int64_t n = 1;
    for (const auto d : dims)
        n *= d;
    return n;
}

// The values of a tensor, from its raw little-endian bytes or from its typed list.
template <typename T, typename List>
std::vector<T> valuesOf(const TensorProto& tensor, const List& typed, std::int64_t count) {
    std::vector<T> values;
    if (tensor.has_raw_data()) {
        // Must match exactly, because both copies below take `count` elements without looking at
        // the size again: a 2 x 3 FLOAT tensor has to bring 24 bytes.
        if (std::int64_t(tensor.raw_data().size()) != count * std::int64_t(sizeof(T)))
            fail("tensor " + tensor.name() + " holds the wrong number of bytes");
        const char* bytes = tensor.raw_data().data();
        // The bytes may only be read through a T pointer when they are aligned for T; otherwise
        // they go through memcpy, which takes any address.
        if (count > 0 && reinterpret_cast<std::uintptr_t>(bytes) % alignof(T) == 0) {
            // Copied as they come (a move of bytes for trivial types): resize() zeroed the
            // model's 170 MB first, for a tenth of the engine's building.
            const T* first = reinterpret_cast<const T*>(bytes);
            values.assign(first, first + count);
        } else {
            values.resize(std::size_t(count));
            if (count > 0) // an empty tensor's data() is null, which memcpy may not be given
                std::memcpy(values.data(), bytes, values.size() * sizeof(T));
        }
    } else {
        values.assign(typed.begin(), typed.end());
    }
    // Needed for the typed list, whose length nothing has checked yet; the raw branch has already
    // matched its bytes to the count.
    if (std::int64_t(values.size()) != count)
        fail("tensor " + tensor.name() + " holds the wrong number of values");
    return values;
}

// Takes the data out of a tensor of the file, leaving the tensor empty, so that the weights
// are held once while the model is read.
Known constant(TensorProto& tensor) {
    Known known;
    known.dims.assign(tensor.dims().begin(), tensor.dims().end());
    for (const auto d : known.dims)
        if (d < 0)
            fail("tensor " + tensor.name() + " has a negative dimension");
    // Such a tensor carries only a reference to its data, so without this test it would fail below
    // with a misleading message about its number of values.
    if (tensor.has_data_location() && tensor.data_location() == TensorProto::EXTERNAL)
        fail("tensor " + tensor.name() + " keeps its data outside the model file");
    const std::int64_t n = count(known.dims);
    switch (tensor.data_type()) {
    case TensorProto::FLOAT:
        known.isFloat = true;
        known.floats = valuesOf<float>(tensor, tensor.float_data(), n);
        break;
    case TensorProto::INT64:
        known.ints = valuesOf<std::int64_t>(tensor, tensor.int64_data(), n);
        break;
    default:
        fail("tensor " + tensor.name() + " has element type " + std::to_string(tensor.data_type()) +
             "; only FLOAT and INT64 are supported");
    }
    tensor.clear_raw_data();
    tensor.clear_float_data();
    tensor.clear_int64_data();
    return known;
}

// The elements start..end of a list as a one-dimensional constant, the bounds counted from
// the end when negative and clamped to the list, as Shape and Slice take them.
Known range(const std::vector<std::int64_t>& list, std::int64_t start, std::int64_t end) {
    const auto size = std::int64_t(list.size());
    // In a list of 4, a bound of -2 becomes 2, -9 becomes -5 and then 0, and a huge end, the usual
    // way of saying "to the last", becomes 4.
    const auto clamp = [&](std::int64_t i) {
        return std::clamp<std::int64_t>(i < 0 ? i + size : i, 0, size);
    };
    start = clamp(start);
    end = clamp(end);
    Known known;
    // Bounds that cross or meet give an empty constant of dims {0}; without the test, assign()
    // would get iterators that run backwards.
    if (end > start)
        known.ints.assign(list.begin() + start, list.begin() + end);
    known.dims = {std::int64_t(known.ints.size())};
    return known;
}

using Kind = NetworkGraph::Kind;
using Layer = NetworkGraph::Layer;

// What a fold rule sees: the layers, who makes and reads each value, and which layers are
// already folded away.
struct Folding {
    NetworkGraph& graph;
    // By value: the index of the layer that writes it, or -1 for the graph's input, which no layer
    // makes. foldInto() keeps it up to date.
    std::vector<int> producer;
    // Counted once, before any fold. The counts stay right for the values still in use: a folded
    // Relu's output keeps its readers, and a residual is read by the convolution instead of by the
    // Add.
    std::vector<int> reads;
    // Folded layers are only marked, and removed after the pass, so that the layer indices in
    // `producer` stay valid meanwhile.
    std::vector<bool> gone;

    explicit Folding(NetworkGraph& g)
        : graph(g)
        , producer(g.values.size(), -1)
        , reads(g.readers())
        , gone(g.layers.size(), false) {
        for (std::size_t i = 0; i < g.layers.size(); ++i)
            producer[g.layers[i].output] = int(i);
    }

    // The convolution whose result `value` is, if that result may be folded into its reader.
    Layer* foldableConv(int value) {
        // A second reader would still need the result as it was before the fold. The graph's
        // output is tested apart from that, because reads does not count the caller as a reader.
        const int p = producer[value];
        if (p < 0 || gone[p] || graph.layers[p].kind != Kind::conv || reads[value] != 1 ||
            value == graph.output)
            return nullptr;
        return &graph.layers[p];
    }

    // Layer i is now done by `conv`, which made `made`: conv writes i's output instead.
    void foldInto(int i, Layer& conv, int made) {
        // If layer 3, a convolution, writes value 4 and layer 4, a Relu, turns it into value 5,
        // then afterwards layer 3 writes value 5, producer[5] is 3 and layer 4 is gone. The update
        // of producer is what lets an Add that reads value 5 find the convolution and fold as
        // well. Value 4 stays in the graph's list, written by nobody.
        const int output = graph.layers[std::size_t(i)].output;
        conv.output = output;
        producer[output] = producer[made];
        gone[std::size_t(i)] = true;
    }
};

// A Relu right after a convolution becomes the convolution's post-op.
bool foldRelu(Folding& f, int i) {
    const Layer& layer = f.graph.layers[std::size_t(i)];
    Layer* conv = f.foldableConv(layer.inputs[0]);
    // A convolution applies its Relu before it adds the residual. A Relu that follows a folded Add
    // would have to come after the sum, so it stays a layer of its own.
    if (!conv || conv->relu || conv->residual >= 0)
        return false;
    conv->relu = true;
    f.foldInto(i, *conv, layer.inputs[0]);
    return true;
}

// An Add becomes the residual sum of the convolution making one of its summands.
bool foldAdd(Folding& f, int i) {
    const Layer& layer = f.graph.layers[std::size_t(i)];
    for (int side = 0; side < 2; ++side) {
        // Either summand may be the one that is folded into. With summands made by layers 5 and 7,
        // only layer 7 can take the sum, since layer 5 runs before the other exists; if layer 7 is
        // no foldable convolution, the Add stays a layer. The graph's input has producer -1 and so
        // is early enough for any convolution.
        const int made = layer.inputs[side], other = layer.inputs[1 - side];
        Layer* conv = f.foldableConv(made);
        // The other summand must exist when the convolution runs.
        if (!conv || conv->residual >= 0 || made == other || f.producer[other] >= f.producer[made])
            continue;
        conv->residual = other;
        f.foldInto(i, *conv, made);
        return true;
    }
    return false;
}

using FoldRule = bool (*)(Folding&, int);

// Good for one read() only: constants are taken out of the model as they are met, and the finished
// graph is moved out at the end. The model must outlive the reader, which keeps a reference to its
// graph.
class Reader {
public:
    Reader(onnx::ModelProto& model, const NetworkGraph::Shape& inputShape)
        : graph_(*model.mutable_graph())
        , inputShape_(inputShape) {}

    NetworkGraph read() {
        // Before the inputs and the nodes, since both look initializers up in known_.
        for (auto& initializer : *graph_.mutable_initializer()) {
            const std::string name = initializer.name();
            known_[name] = constant(initializer);
        }
        std::vector<std::string> inputs;
        // A file may list its initializers among the graph's inputs as well; those are known by
        // now and are not counted as something the caller must supply.
        for (const auto& input : graph_.input())
            if (!known_.count(input.name()))
                inputs.push_back(input.name());
        if (inputs.size() != 1)
            fail("the model must have exactly one input; it has " + std::to_string(inputs.size()));
        net_.input = addValue(inputs[0], inputShape_);
        known_[inputs[0]] = computed(net_.input);

        // Layers are appended in node order, so a layer's index also says when it runs; foldAdd
        // compares producers on that ground.
        for (auto& node : *graph_.mutable_node())
            readNode(node);

        if (graph_.output_size() < 1)
            fail("the model has no output");
        // Only the first output is taken; further ones are ignored.
        const Known& output = find(graph_.output(0).name());
        if (output.value < 0)
            fail("the model's output is a constant");
        net_.output = output.value;
        return std::move(net_);
    }

private:
    int addValue(const std::string& name, const NetworkGraph::Shape& shape) {
        // Every value's shape passes through here, so later code may divide by a dimension, as
        // convolutionFlops() does by the channels. It also catches a Resize whose given sizes are
        // zero or negative.
        for (const auto d : shape)
            if (d <= 0)
                fail("tensor " + name + " would be empty");
        net_.values.push_back({name, shape});
        return int(net_.values.size()) - 1;
    }

    // The reference stays good while more tensors are added, because an unordered_map does not
    // move its elements when it grows.
    const Known& find(const std::string& name) const {
        const auto it = known_.find(name);
        if (it == known_.end())
            fail("tensor " + name +
                 " is used before it is made (the nodes must be in "
                 "topological order)");
        return it->second;
    }

    // The index of a run-time value, for operands that a layer reads when it runs. Constants are
    // refused here, which is what keeps an Add of a constant, for instance, out of the graph.
    int activation(const onnx::NodeProto& node, int index) const {
        if (index >= node.input_size() || node.input(index).empty())
            fail(node.op_type() + " " + node.name() + " lacks input " + std::to_string(index));
        const Known& known = find(node.input(index));
        if (known.value < 0)
            fail(node.op_type() + " " + node.name() +
                 " has a constant where a computed "
                 "tensor is expected; that is not supported");
        return known.value;
    }

    const Known* optionalInput(const onnx::NodeProto& node, int index) const {
        // ONNX leaves out an optional input either by ending the list early or by giving it an
        // empty name. A name that is given but unknown still fails, in find().
        if (index >= node.input_size() || node.input(index).empty())
            return nullptr;
        return &find(node.input(index));
    }

    const Known& constantInput(const onnx::NodeProto& node, int index) const {
        const Known* known = optionalInput(node, index);
        if (!known || known->value >= 0)
            fail(node.op_type() + " " + node.name() + " needs a constant input " +
                 std::to_string(index));
        return *known;
    }

    // The reference points into net_.values, which addValue() may reallocate: it must not be used
    // once another value has been added.
    const NetworkGraph::Shape& shapeOf(int value) const { return net_.values[value].shape; }

    // Checks that the node has only attributes we know the meaning of, and returns them.
    std::unordered_map<std::string, const onnx::AttributeProto*>
    attributes(const onnx::NodeProto& node, std::initializer_list<const char*> allowed) const {
        // Holds pointers into the node, so it must not outlive it. Some callers, such as readAdd,
        // drop the result and call only for the check.
        std::unordered_map<std::string, const onnx::AttributeProto*> result;
        for (const auto& attribute : node.attribute()) {
            if (std::none_of(allowed.begin(), allowed.end(),
                             [&](const char* a) { return attribute.name() == a; }))
                fail(node.op_type() + " " + node.name() + " has attribute " + attribute.name() +
                     ", which is not supported");
            result[attribute.name()] = &attribute;
        }
        return result;
    }

    static std::vector<std::int64_t>
    ints(const std::unordered_map<std::string, const onnx::AttributeProto*>& a, const char* name,
         std::vector<std::int64_t> fallback) {
        const auto it = a.find(name);
        if (it == a.end())
            return fallback;
        return {it->second->ints().begin(), it->second->ints().end()};
    }

    static std::int64_t
    integer(const std::unordered_map<std::string, const onnx::AttributeProto*>& a, const char* name,
            std::int64_t fallback) {
        const auto it = a.find(name);
        return it == a.end() ? fallback : it->second->i();
    }

    static std::string text(const std::unordered_map<std::string, const onnx::AttributeProto*>& a,
                            const char* name, std::string fallback) {
        const auto it = a.find(name);
        return it == a.end() ? fallback : it->second->s();
    }

    // Makes the node's result known under its output name, for the nodes after it. Constants and
    // run-time values both enter here, so a node that folds to a constant needs nothing more than
    // this call.
    void define(const onnx::NodeProto& node, Known known) {
        if (node.output_size() != 1)
            fail(node.op_type() + " " + node.name() + " must have exactly one output");
        known_[node.output(0)] = std::move(known);
    }

    // Keeps the tables in step: the output becomes a value with its shape, the layer writes to
    // that value's index, and the name leads later nodes to it. The caller fills in the kind, the
    // inputs and the parameters; the name and the output are set here.
    int addLayer(const onnx::NodeProto& node, NetworkGraph::Layer layer,
                 const NetworkGraph::Shape& shape) {
        layer.name = node.name();
        const int output = addValue(node.output(0), shape);
        layer.output = output;
        define(node, computed(output));
        net_.layers.push_back(std::move(layer));
        return output;
    }

    // Every operator we read, by its ONNX type: how it is read and, for a layer that can
    // fold into the convolution before it, how (its emission is DnnlNetwork's, by kind). A
    // new operator costs an entry here and one there.
    struct Operator {
        const char* type;
        void (Reader::*read)(onnx::NodeProto&);
        Kind kind = Kind::relu; // the layer it makes, where it folds
        FoldRule fold = nullptr;
    };
    static const std::vector<Operator>& operators() {
        static const std::vector<Operator> list = {
            {"Constant", &Reader::readConstant},
            {"Shape", &Reader::readShape},
            {"Slice", &Reader::readSlice},
            {"Concat", &Reader::readConcat},
            {"Conv", &Reader::readConv},
            {"MaxPool", &Reader::readMaxPool},
            {"Resize", &Reader::readResize},
            {"Add", &Reader::readAdd, Kind::add, foldAdd},
            {"Relu", &Reader::readRelu, Kind::relu, foldRelu},
            {"Sigmoid", &Reader::readSigmoid},
        };
        return list;
    }

public:
    // How a layer of this kind folds into the one before it, or null where it does not.
    static FoldRule foldRule(Kind kind) {
        // `fold` has to be tested as well as the kind: entries without a rule keep the default
        // kind, relu, and would otherwise match a Relu.
        for (const Operator& op : operators())
            if (op.fold && op.kind == kind)
                return op.fold;
        return nullptr;
    }

private:
    void readNode(onnx::NodeProto& node) {
        const std::string& op = node.op_type();
        // An empty domain and ai.onnx both mean the standard operator set.
        if (!node.domain().empty() && node.domain() != "ai.onnx")
            fail("operator " + node.domain() + "." + op + " is not supported");
        const auto& list = operators();
        const auto known =
            std::find_if(list.begin(), list.end(), [&](const Operator& o) { return op == o.type; });
        if (known == list.end())
            fail("operator " + op + " (node " + node.name() + ") is not supported");
        (this->*known->read)(node);
    }

    void readElementwise(const onnx::NodeProto& node, NetworkGraph::Kind kind) {
        // Called for its check alone: neither operator may carry an attribute.
        attributes(node, {});
        NetworkGraph::Layer layer;
        layer.kind = kind;
        layer.inputs = {activation(node, 0)};
        const NetworkGraph::Shape shape = shapeOf(layer.inputs[0]);
        addLayer(node, std::move(layer), shape);
    }
    void readRelu(onnx::NodeProto& node) { readElementwise(node, Kind::relu); }
    void readSigmoid(onnx::NodeProto& node) { readElementwise(node, Kind::sigmoid); }

    // A float constant a layer takes as an operand (a Mul's or BatchNorm's), kept in the
    // graph once however many layers take it.
    int keepConstant(const onnx::NodeProto& node, int index) {
        const Known& known = constantInput(node, index);
        if (!known.isFloat)
            fail(node.op_type() + " " + node.name() + " needs a FLOAT constant input " +
                 std::to_string(index));
        const auto [it, added] = keptConstants_.try_emplace(node.input(index), -1);
        if (added) {
            it->second = int(net_.constants.size());
            net_.constants.push_back({node.input(index), known.dims, known.floats});
        }
        return it->second;
    }

    void readConstant(onnx::NodeProto& node) {
        // Only the form that holds a whole tensor is read; a Constant given as a plain number or
        // list is refused.
        if (node.attribute_size() != 1 || !node.attribute(0).has_t())
            fail("Constant " + node.name() + " must hold one tensor");
        define(node, constant(*node.mutable_attribute(0)->mutable_t()));
    }

    // Shapes are fixed while reading, so the result is a constant even for a run-time value. That
    // is what lets a chain of Shape, Slice and Concat leading to a Resize's sizes be worked out
    // here without making a layer.
    void readShape(onnx::NodeProto& node) {
        const auto a = attributes(node, {"start", "end"});
        const Known& of = find(node.input(0));
        std::vector<std::int64_t> dims =
            of.value >= 0
                ? std::vector<std::int64_t>(shapeOf(of.value).begin(), shapeOf(of.value).end())
                : of.dims;
        // Without attributes the whole shape is returned; a start of 2 on 1 x 64 x 80 x 60 gives
        // {80, 60}.
        define(node,
               range(dims, integer(a, "start", 0), integer(a, "end", std::int64_t(dims.size()))));
    }

    void readSlice(onnx::NodeProto& node) {
        attributes(node, {});
        const Known& data = constantInput(node, 0);
        if (data.dims.size() != 1 || data.isFloat)
            fail("Slice " + node.name() +
                 " is supported only on a one-dimensional INT64 "
                 "constant");
        const Known& starts = constantInput(node, 1);
        const Known& ends = constantInput(node, 2);
        const Known* axes = optionalInput(node, 3);
        const Known* steps = optionalInput(node, 4);
        // Axes and steps may both be left out. An axis of -1 means the same as 0 here, because the
        // data has one dimension.
        const bool firstAxis = !axes || (axes->value < 0 && axes->ints.size() == 1 &&
                                         (axes->ints[0] == 0 || axes->ints[0] == -1));
        const bool unitStep =
            !steps || (steps->value < 0 && steps->ints == std::vector<std::int64_t>{1});
        if (starts.ints.size() != 1 || ends.ints.size() != 1 || !firstAxis || !unitStep)
            fail("Slice " + node.name() + " is supported only along axis 0 with step 1");
        define(node, range(data.ints, starts.ints[0], ends.ints[0]));
    }

    void readConcat(onnx::NodeProto& node) {
        const auto a = attributes(node, {"axis"});
        if (!a.count("axis"))
            fail("Concat " + node.name() + " has no axis");
        const std::int64_t axis = integer(a, "axis", 0);
        // Concat serves two purposes: joining pieces of a shape, which gives a constant, and
        // joining activations along the channels, which makes a layer. A mix of the two takes the
        // second way and is refused by activation().
        bool allConstant = true;
        for (int i = 0; i < node.input_size(); ++i)
            allConstant = allConstant && find(node.input(i)).value < 0;
        if (allConstant) {
            Known known;
            for (int i = 0; i < node.input_size(); ++i) {
                const Known& part = find(node.input(i));
                if (part.dims.size() != 1 || part.isFloat || (axis != 0 && axis != -1))
                    fail("Concat " + node.name() +
                         " of constants is supported only for "
                         "one-dimensional INT64 ones");
                known.ints.insert(known.ints.end(), part.ints.begin(), part.ints.end());
            }
            known.dims = {std::int64_t(known.ints.size())};
            define(node, std::move(known));
            return;
        }
        // Activations have four dimensions, so -3 counts back to axis 1, the channels.
        if (axis != 1 && axis != -3)
            fail("Concat " + node.name() + " is supported only along the channels");
        NetworkGraph::Layer layer;
        layer.kind = NetworkGraph::Kind::concat;
        NetworkGraph::Shape shape{};
        for (int i = 0; i < node.input_size(); ++i) {
            const int value = activation(node, i);
            const auto& part = shapeOf(value);
            // The first input sets the batch, height and width that the others must match, and
            // each further one adds its channels: 1 x 64 x 80 x 60 and 1 x 32 x 80 x 60 give 1 x
            // 96 x 80 x 60.
            if (i == 0)
                shape = part;
            else if (part[0] != shape[0] || part[2] != shape[2] || part[3] != shape[3])
                fail("Concat " + node.name() + " joins tensors of different sizes");
            else
                shape[1] += part[1];
            layer.inputs.push_back(value);
        }
        if (layer.inputs.empty())
            fail("Concat " + node.name() + " has no inputs");
        addLayer(node, std::move(layer), shape);
    }

    // kernel, strides, dilations and pads of a Conv or MaxPool, checked.
    void readWindow(const onnx::NodeProto& node,
                    const std::unordered_map<std::string, const onnx::AttributeProto*>& a,
                    NetworkGraph::Layer& layer) {
        if (text(a, "auto_pad", "NOTSET") != "NOTSET")
            fail(node.op_type() + " " + node.name() + " uses auto_pad, which is not supported");
        const auto strides = ints(a, "strides", {1, 1});
        const auto dilations = ints(a, "dilations", {1, 1});
        // Both leading pads come first and then both trailing ones, in the order top, left,
        // bottom, right; hence the pairing of pads[i] with pads[i + 2] below.
        const auto pads = ints(a, "pads", {0, 0, 0, 0});
        if (strides.size() != 2 || dilations.size() != 2 || pads.size() != 4)
            fail(node.op_type() + " " + node.name() + " is supported only in two dimensions");
        for (int i = 0; i < 2; ++i) {
            if (strides[i] < 1 || dilations[i] < 1 || pads[i] < 0 || pads[i + 2] < 0)
                fail(node.op_type() + " " + node.name() +
                     " has invalid strides, dilations or "
                     "pads");
            layer.strides[i] = strides[i];
            layer.dilations[i] = dilations[i];
            layer.padBegin[i] = pads[i];
            layer.padEnd[i] = pads[i + 2];
        }
    }

    void readConv(onnx::NodeProto& node) {
        const auto a =
            attributes(node, {"auto_pad", "dilations", "group", "kernel_shape", "pads", "strides"});
        if (integer(a, "group", 1) != 1)
            fail("Conv " + node.name() + " is grouped, which is not supported");
        NetworkGraph::Layer layer;
        layer.kind = NetworkGraph::Kind::conv;
        readWindow(node, a, layer);
        const int in = activation(node, 0);
        const auto source = shapeOf(in);
        // Called only for its check that the weights are a constant; the lookup after it gets the
        // same entry in a form that can be changed, so that its floats can be moved out.
        constantInput(node, 1);
        Known& weights = known_.at(node.input(1));
        // Weights are laid out as output channels, input channels, height, width. Without groups,
        // the second must equal the channels of the input.
        if (weights.dims.size() != 4 || !weights.isFloat || weights.dims[1] != source[1])
            fail("Conv " + node.name() + " has weights that do not fit its input");
        // kernel_shape is optional, and the weights already give the kernel's size; where it is
        // present it may only repeat that.
        const auto kernel = ints(a, "kernel_shape", {weights.dims[2], weights.dims[3]});
        if (kernel != std::vector<std::int64_t>{weights.dims[2], weights.dims[3]})
            fail("Conv " + node.name() + " has a kernel_shape that its weights contradict");
        layer.kernel = {kernel[0], kernel[1]};
        // The file's tensor may feed several convolutions; copy it only then.
        layer.weights = consumers(node.input(1)) > 1 ? weights.floats : std::move(weights.floats);
        if (const Known* bias = optionalInput(node, 2)) {
            if (bias->value >= 0 || !bias->isFloat || bias->dims.size() != 1 ||
                bias->dims[0] != weights.dims[0])
                fail("Conv " + node.name() + " has a bias that does not fit its weights");
            layer.bias = bias->floats;
        }
        NetworkGraph::Shape shape{source[0], weights.dims[0], 0, 0};
        for (int i = 0; i < 2; ++i) {
            // The input pixels a dilated kernel reaches over: a kernel of 3 with dilation 2 spans
            // 2 * 2 + 1 = 5. On a side of 80 padded by 2 at both ends that leaves room for 79
            // steps, so stride 1 gives 80 outputs.
            const std::int64_t span = layer.dilations[i] * (layer.kernel[i] - 1) + 1;
            const std::int64_t room = source[2 + i] + layer.padBegin[i] + layer.padEnd[i] - span;
            // Tested before the division, which rounds toward zero: a room of -1 with stride 2
            // would give 0 + 1, a size of one that looks valid.
            if (room < 0)
                fail("Conv " + node.name() + " has a kernel larger than its padded input");
            // The division rounds down, dropping a last step that does not fit: a kernel of 3 with
            // stride 2 and pads of 1 on a side of 80 has room 79 and gives 39 + 1 = 40.
            shape[2 + i] = room / layer.strides[i] + 1;
        }
        layer.inputs = {in};
        addLayer(node, std::move(layer), shape);
    }

    // How often the file's nodes name this tensor as an input, whatever the operator. readConv
    // moves the weights out when the answer is 1, so a count that missed a use would leave that
    // other node with an empty constant.
    int consumers(const std::string& name) {
        // Counted in one pass at the first call and kept, as the nodes' inputs do not change while
        // reading.
        if (consumerCount_.empty())
            for (const auto& n : graph_.node())
                for (const auto& input : n.input())
                    ++consumerCount_[input];
        return consumerCount_[name];
    }

    void readMaxPool(onnx::NodeProto& node) {
        const auto a = attributes(node, {"auto_pad", "ceil_mode", "dilations", "kernel_shape",
                                         "pads", "storage_order", "strides"});
        if (node.output_size() != 1)
            fail("MaxPool " + node.name() + " with an Indices output is not supported");
        if (integer(a, "storage_order", 0) != 0)
            fail("MaxPool " + node.name() + " uses storage_order, which is not supported");
        NetworkGraph::Layer layer;
        layer.kind = NetworkGraph::Kind::maxPool;
        readWindow(node, a, layer);
        if (layer.dilations != std::array<std::int64_t, 2>{1, 1})
            fail("MaxPool " + node.name() + " is dilated, which is not supported");
        const auto kernel = ints(a, "kernel_shape", {});
        if (kernel.size() != 2 || kernel[0] < 1 || kernel[1] < 1)
            fail("MaxPool " + node.name() + " needs a two-dimensional kernel_shape");
        layer.kernel = {kernel[0], kernel[1]};
        const bool ceil = integer(a, "ceil_mode", 0) != 0;
        const int in = activation(node, 0);
        const auto source = shapeOf(in);
        NetworkGraph::Shape shape{source[0], source[1], 0, 0};
        for (int i = 0; i < 2; ++i) {
            const std::int64_t size = source[2 + i], stride = layer.strides[i];
            const std::int64_t room = size + layer.padBegin[i] + layer.padEnd[i] - layer.kernel[i];
            if (room < 0)
                fail("MaxPool " + node.name() + " has a kernel larger than its padded input");
            // With a side of 6, a kernel of 3, stride 2 and no padding, the room is 3: rounding
            // down gives 2 windows, ceil mode 3. With a side of 3, a kernel of 2 and stride 3,
            // ceil mode first gives 2, but the second window would start at 3, past the last
            // pixel, so 1 remains.
            std::int64_t out = (ceil ? (room + stride - 1) / stride : room / stride) + 1;
            // A window may reach past the end in ceil mode, but must start inside the input
            // or its leading padding.
            if (ceil && (out - 1) * stride >= size + layer.padBegin[i])
                --out;
            shape[2 + i] = out;
            // How far the last window runs past the input's end. In the first case above it is 2 *
            // 2 + 3 - 6 = 1, so the trailing pad grows from 0 to 1, and kernel, stride and pads
            // then account for the output size without a ceil flag. When rounding down, the reach
            // never exceeds the given pad and nothing changes.
            const std::int64_t reach =
                (out - 1) * stride + layer.kernel[i] - size - layer.padBegin[i];
            layer.padEnd[i] = std::max(layer.padEnd[i], reach);
        }
        layer.inputs = {in};
        addLayer(node, std::move(layer), shape);
    }

    void readResize(onnx::NodeProto& node) {
        // cubic_coeff_a, extrapolation_value and nearest_mode are let through unread, because they
        // have no effect on a linear resize with half_pixel coordinates.
        const auto a = attributes(node, {"antialias", "coordinate_transformation_mode",
                                         "cubic_coeff_a", "exclude_outside", "extrapolation_value",
                                         "keep_aspect_ratio_policy", "mode", "nearest_mode"});
        if (text(a, "mode", "nearest") != "linear")
            fail("Resize " + node.name() + " is supported only in linear mode");
        const std::string transform = text(a, "coordinate_transformation_mode", "half_pixel");
        if (integer(a, "antialias", 0) != 0 || integer(a, "exclude_outside", 0) != 0 ||
            text(a, "keep_aspect_ratio_policy", "stretch") != "stretch")
            fail("Resize " + node.name() +
                 " uses antialias, exclude_outside or a kept aspect "
                 "ratio, which are not supported");
        const int in = activation(node, 0);
        const auto source = shapeOf(in);
        NetworkGraph::Shape shape = source;
        // Input 1, the region of interest, is not read: it matters only to a coordinate mode that
        // is refused below.
        const Known* scales = optionalInput(node, 2);
        const Known* sizes = optionalInput(node, 3);
        // An empty scales tensor beside the sizes is a way of leaving the scales out. It must
        // count as absent, or the test for having both would refuse the node.
        if (scales && scales->value < 0 && count(scales->dims) == 0)
            scales = nullptr;
        if (sizes) {
            if (sizes->value >= 0 || sizes->isFloat || sizes->ints.size() != 4)
                fail("Resize " + node.name() + " needs four constant sizes");
            std::copy(sizes->ints.begin(), sizes->ints.end(), shape.begin());
        } else if (scales) {
            if (scales->value >= 0 || !scales->isFloat || scales->floats.size() != 4)
                fail("Resize " + node.name() + " needs four constant scales");
            // The size is cut to a whole number: 40 scaled by 2 gives 80, while 25 scaled by 1.5
            // is 37.5 and becomes 37, which the comparison further down refuses.
            for (int i = 0; i < 4; ++i)
                shape[i] = std::int64_t(double(source[i]) * double(scales->floats[i]));
        } else {
            fail("Resize " + node.name() + " has neither scales nor sizes");
        }
        if (shape[0] != source[0] || shape[1] != source[1])
            fail("Resize " + node.name() + " changes the batch or the channels");
        if (scales && sizes)
            fail("Resize " + node.name() + " has both scales and sizes");
        // With sizes, the scale is the ratio of the sizes, as the executor computes it; with
        // scales that do not give whole sizes the two would differ.
        if (scales)
            for (int i = 2; i < 4; ++i)
                if (double(shape[i]) != double(source[i]) * double(scales->floats[i]))
                    fail("Resize " + node.name() + " has scales that give no whole size");
        // pytorch_half_pixel differs from half_pixel only for an output of length one.
        const bool halfPixel = transform == "half_pixel" ||
                               (transform == "pytorch_half_pixel" && shape[2] > 1 && shape[3] > 1);
        if (!halfPixel)
            fail("Resize " + node.name() + " uses coordinate_transformation_mode " + transform +
                 "; only half_pixel is supported");
        NetworkGraph::Layer layer;
        layer.kind = NetworkGraph::Kind::resize;
        layer.inputs = {in};
        addLayer(node, std::move(layer), shape);
    }

    void readAdd(onnx::NodeProto& node) {
        attributes(node, {});
        const int first = activation(node, 0), second = activation(node, 1);
        // Equal shapes are also what allows foldAdd to turn the layer into a sum over a
        // convolution's own output.
        if (shapeOf(first) != shapeOf(second))
            fail("Add " + node.name() + " would broadcast, which is not supported");
        NetworkGraph::Layer layer;
        layer.kind = NetworkGraph::Kind::add;
        layer.inputs = {first, second};
        addLayer(node, std::move(layer), shapeOf(first));
    }

    onnx::GraphProto& graph_;
    NetworkGraph::Shape inputShape_;
    NetworkGraph net_;
    // By tensor name: the initializers, the input and the outputs of the nodes read so far. An
    // entry stays after its use, though readConv may have moved its floats out.
    std::unordered_map<std::string, Known> known_;
    std::unordered_map<std::string, int> consumerCount_;
    std::unordered_map<std::string, int> keptConstants_;
};

NetworkGraph read(onnx::ModelProto& model, const NetworkGraph::Shape& inputShape) {
    if (!model.has_graph())
        fail("the file holds no graph");
    // Only the standard operator set is held to a version here. A file may declare other domains
    // without harm, since readNode refuses a node that uses one.
    for (const auto& opset : model.opset_import())
        if ((opset.domain().empty() || opset.domain() == "ai.onnx") && opset.version() < 11)
            fail("opset " + std::to_string(opset.version()) +
                 " is too old; 11 or later is "
                 "supported");
    return Reader(model, inputShape).read();
}

} // namespace

namespace {

// The file handed to the parser a block at a time, with a look at the stop before each: the
// parse is most of an engine's building.
class StoppableFile final : public google::protobuf::io::CopyingInputStream {
public:
    StoppableFile(std::istream& in, const StopToken& stop)
        : in_(in)
        , stop_(stop) {}

    // Follows protobuf's contract: the number of bytes read, 0 at the end, -1 for an error. The
    // last, short block sets the stream's eof and fail bits but not its bad bit, so only bad()
    // counts as an error, and the call after it returns 0.
    int Read(void* buffer, int size) override {
        if (stop_.stopRequested()) {
            // Protobuf sees the same -1 for a stop as for a failed read; this flag lets the caller
            // tell them apart.
            stopped_ = true;
            return -1;
        }
        in_.read(static_cast<char*>(buffer), size);
        return in_.bad() ? -1 : int(in_.gcount());
    }
    bool stopped() const { return stopped_; }

private:
    std::istream& in_;
    // Held by reference, as the stream is: both must outlive this object.
    const StopToken& stop_;
    bool stopped_ = false;
};

} // namespace

NetworkGraph NetworkGraph::fromOnnxFile(const std::string& path, const Shape& inputShape,
                                        const StopToken& stop) {
    onnx::ModelProto model;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot open " + path);
    StoppableFile file(in, stop);
    // 1 MiB a block, so a model of 170 MB looks at the stop some 160 times.
    constexpr int kBlock = 1 << 20;
    {
        google::protobuf::io::CopyingInputStreamAdaptor stream(&file, kBlock);
        const bool parsed = model.ParseFromZeroCopyStream(&stream);
        // Asked before the result of the parse, because a stop cuts the input short and would
        // otherwise be reported as a file that is not a model.
        if (file.stopped())
            throw Stopped();
        if (!parsed)
            fail(path + " is not an ONNX model");
    }
    return read(model, inputShape);
}

NetworkGraph NetworkGraph::fromOnnxBytes(const std::string& bytes, const Shape& inputShape) {
    onnx::ModelProto model;
    if (!model.ParseFromString(bytes))
        fail("the bytes are not an ONNX model");
    return read(model, inputShape);
}

// Counts uses, not distinct layers: an Add of a value to itself counts 2. A residual counts as a
// read, so the result also holds for a graph that has been folded. The graph's output gets no
// count for being the output.
std::vector<int> NetworkGraph::readers() const {
    std::vector<int> counts(values.size(), 0);
    for (const Layer& layer : layers) {
        for (const int input : layer.inputs)
            ++counts[input];
        if (layer.residual >= 0)
            ++counts[layer.residual];
    }
    return counts;
}

namespace {

// In layer order, so that a Relu folds before the Add after it and the convolution does
// both in that order.
void foldIntoConvolutions(NetworkGraph& graph) {
    // For Conv, Relu, Add, the Relu goes first and the convolution takes over its output; the Add
    // then finds the convolution as its producer and folds too. For Conv, Add, Relu, the Add folds
    // and the Relu is kept.
    Folding f(graph);
    for (std::size_t i = 0; i < graph.layers.size(); ++i)
        if (const FoldRule rule = Reader::foldRule(graph.layers[i].kind))
            rule(f, int(i));
    // Keeps the remaining layers in their order, which is the order they run in. The values are
    // left alone, even those no longer written, because the layers refer to them by index.
    std::vector<Layer> kept;
    for (std::size_t i = 0; i < graph.layers.size(); ++i)
        if (!f.gone[i])
            kept.push_back(std::move(graph.layers[i]));
    graph.layers = std::move(kept);
}

} // namespace

const std::vector<NetworkGraph::Pass>& NetworkGraph::passes() {
    static const std::vector<Pass> list = {
        {"fold into convolutions", foldIntoConvolutions},
    };
    return list;
}

// Changes the graph in place, each pass working on what the one before it left, so the order of
// the list matters.
void NetworkGraph::rewrite() {
    for (const Pass& pass : passes())
        pass.run(*this);
}

double NetworkGraph::convolutionFlops() const {
    double flops = 0.0;
    for (const Layer& layer : layers)
        if (layer.kind == Kind::conv) {
            // Each output element takes one multiplication and one addition per weight of its
            // channel. Weights of 64 x 3 x 7 x 7 are 9408, or 147 for each of the 64 channels; an
            // output of 1 x 64 x 112 x 112 has 802,816 elements, which makes 2 * 802,816 * 147 =
            // 236,027,904. Bias, Relu and residual sums are not counted.
            const Value& out = values[layer.output];
            flops +=
                2.0 * double(out.elements()) * double(layer.weights.size()) / double(out.shape[1]);
        }
    return flops;
}

// The inference engine on tiny models built in memory: the operators whose ONNX meaning is
// easy to get subtly wrong (ceil-mode pooling, half-pixel resizing, the order of a
// concatenation, strided and dilated convolutions and their fused forms), our own convolution
// kernels against the plain sum and oneDNN's (Winograd, dilated ones over their phases, one
// output channel), the shape arithmetic exported models size a Resize with, and what the
// reader refuses.
#include "DnnlNetwork.h"
#include "NetworkGraph.h"
#include "TestMain.h"
#include "WinogradConv.h"

#include <QTest>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <omp.h>
#include <onnx/onnx_pb.h>
#include <opencv2/imgproc.hpp>

using Shape = NetworkGraph::Shape;
using Ints = std::vector<std::int64_t>;
using Floats = std::vector<float>;
using Precision = DnnlNetwork::Precision;
using Kernels = DnnlNetwork::Kernels;
Q_DECLARE_METATYPE(Shape)
Q_DECLARE_METATYPE(Precision)
Q_DECLARE_METATYPE(Kernels)

namespace {

// Shapes run images, channels, height, width throughout; the reference functions and the index
// arithmetic below depend on that order.
std::int64_t elements(const Shape& s) {
    return s[0] * s[1] * s[2] * s[3];
}

QString text(const Shape& s) {
    return QStringLiteral("%1x%2x%3x%4").arg(s[0]).arg(s[1]).arg(s[2]).arg(s[3]);
}

// A model with the one input "x", built node by node. Each node is named after its output, so
// that messages can be checked for it.
class Model {
public:
    // A thin handle for adding attributes in a chain. It points into the Model's protobuf message,
    // which keeps ownership; adding further nodes doesn't move the earlier ones, but the handle
    // must not outlive the Model.
    class Node {
    public:
        explicit Node(onnx::NodeProto* node)
            : node_(node) {}
        Node& ints(const char* name, const Ints& values) {
            auto* a = add(name, onnx::AttributeProto::INTS);
            for (const auto v : values)
                a->add_ints(v);
            return *this;
        }
        Node& integer(const char* name, std::int64_t value) {
            add(name, onnx::AttributeProto::INT)->set_i(value);
            return *this;
        }
        Node& text(const char* name, const std::string& value) {
            add(name, onnx::AttributeProto::STRING)->set_s(value);
            return *this;
        }
        Node& tensor(const char* name, const Ints& values) {
            integers(*add(name, onnx::AttributeProto::TENSOR)->mutable_t(), "", values);
            return *this;
        }

    private:
        // ONNX attributes state their type next to their value. Setting it here, from the one
        // argument each setter passes, keeps the two from drifting apart.
        onnx::AttributeProto* add(const char* name, onnx::AttributeProto::AttributeType type) {
            auto* a = node_->add_attribute();
            a->set_name(name);
            a->set_type(type);
            return a;
        }
        onnx::NodeProto* node_;
    };

    // The input gets a name but no shape; the shape is handed to NetworkGraph::fromOnnxBytes()
    // together with the bytes. The opset is a parameter so that a test can ask for one the reader
    // turns down.
    explicit Model(std::int64_t opset = 17) {
        proto.set_ir_version(8);
        proto.add_opset_import()->set_version(opset);
        proto.mutable_graph()->add_input()->set_name("x");
    }

    // Nodes stand in the graph in the order of these calls, and a node has to come after those
    // whose outputs it reads. An empty string among the inputs is ONNX's way to leave out an
    // optional input while still giving a later one.
    Node node(const std::string& op, const std::vector<std::string>& inputs,
              const std::string& output) {
        auto* node = proto.mutable_graph()->add_node();
        node->set_op_type(op);
        node->set_name(output);
        for (const auto& input : inputs)
            node->add_input(input);
        node->add_output(output);
        return Node(node);
    }

    // Floats as raw bytes, as exporters write them; integers as a list.
    void floats(const std::string& name, const Ints& dims, const Floats& values) {
        // The raw bytes are the vector's memory as it is, so the host must be little-endian like
        // ONNX's raw data. The number of values has to match the product of `dims`; nothing here
        // checks it.
        auto* t = proto.mutable_graph()->add_initializer();
        t->set_name(name);
        t->set_data_type(onnx::TensorProto::FLOAT);
        for (const auto d : dims)
            t->add_dims(d);
        t->set_raw_data(std::string(reinterpret_cast<const char*>(values.data()),
                                    values.size() * sizeof(float)));
    }
    void integers(const std::string& name, const Ints& values) {
        integers(*proto.mutable_graph()->add_initializer(), name, values);
    }
    // The same numbers as integers() gives, but made by a node: exporters use both ways, and the
    // reader has to find sizes in either.
    void constant(const std::string& name, const Ints& values) {
        node("Constant", {}, name).tensor("value", values);
    }
    // Weights O x I x kH x kW and a bias (none when empty) as initializers.
    Node conv(const std::string& input, const std::string& output, const Ints& dims,
              const Floats& weights, const Floats& bias) {
        // The names of the weights and the bias are derived from the output's name, so several
        // convolutions in one model don't collide as long as their outputs differ. Strides,
        // dilations and pads that the caller doesn't add to the returned node take ONNX's
        // defaults: 1, 1 and 0.
        floats(output + ".w", dims, weights);
        if (bias.empty())
            return node("Conv", {input, output + ".w"}, output);
        floats(output + ".b", {dims[0]}, bias);
        return node("Conv", {input, output + ".w", output + ".b"}, output);
    }

    // Declares the output and serialises. Each call adds another output, so it belongs at the end
    // and is called once for a model.
    std::string bytes(const std::string& output) {
        proto.mutable_graph()->add_output()->set_name(output);
        return proto.SerializeAsString();
    }

    onnx::ModelProto proto;

private:
    // Writes a one-dimensional INT64 tensor. Both ways to supply integers come through here:
    // initializers with their name, and tensor attributes with an empty one.
    static void integers(onnx::TensorProto& t, const std::string& name, const Ints& values) {
        t.set_name(name);
        t.set_data_type(onnx::TensorProto::INT64);
        t.add_dims(std::int64_t(values.size()));
        for (const auto v : values)
            t.add_int64_data(v);
    }
};

// What is left of one attempt. An empty `error` means that the network was built and run;
// otherwise the output may be missing or incomplete.
struct Run {
    Shape shape{};
    Floats output;
    QString error;
    QString kernels; // what describe() lists
};

// Reads, builds and runs a model. Whatever throws on the way ends up as text in `error`, so a test
// can compare a refusal as easily as a result. Shape and kernel list are noted before the forward
// runs and remain available if that fails.
Run run(const std::string& bytes, const Shape& input, const Floats& values,
        Precision precision = Precision::fp32, int threads = 1, Kernels kernels = Kernels::chosen) {
    Run result;
    try {
        DnnlNetwork net(NetworkGraph::fromOnnxBytes(bytes, input), precision, threads, kernels);
        result.shape = net.outputShape();
        result.kernels = QString::fromStdString(net.describe());
        // NaN, so that an element the network never writes shows.
        result.output.assign(std::size_t(elements(result.shape)), std::nanf(""));
        net.run(values.data(), result.output.data());
    } catch (const std::exception& e) {
        result.error = QString::fromStdString(e.what());
    }
    return result;
}

// The first element off by more than `tolerance` (relative above 1, unless `absolute`), or
// nothing.
QString mismatch(const Run& r, const Shape& shape, const Floats& expected, float tolerance,
                 bool absolute = false) {
    // An error comes first, then the shape: the elements can be compared index by index just when
    // both shapes agree.
    if (!r.error.isEmpty())
        return r.error;
    if (r.shape != shape)
        return "shape " + text(r.shape) + ", expected " + text(shape);
    // The comparison is written as "not within" so that a NaN fails it, as any comparison with NaN
    // is false; that is how the elements run() marked as unwritten are caught. With a tolerance of
    // 1e-5 an expected 4.2 may be off by 4.2e-5 and an expected 0.5 by 1e-5; with `absolute` both
    // get 1e-5.
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (!(std::abs(r.output[i] - expected[i]) <=
              tolerance * (absolute ? 1.0f : std::max(1.0f, std::abs(expected[i]))))) {
            // Turns the flat index back into a position, the reverse of at(). In shape 1x2x3x4,
            // element 17 has x = 17 % 4 = 1, y = 17 / 4 % 3 = 1, c = 17 / 12 % 2 = 1 and n = 0.
            const auto x = std::int64_t(i) % shape[3], y = std::int64_t(i) / shape[3] % shape[2],
                       c = std::int64_t(i) / (shape[3] * shape[2]) % shape[1],
                       n = std::int64_t(i) / (shape[3] * shape[2] * shape[1]);
            return QStringLiteral("at n %1, c %2, y %3, x %4: %5, expected %6")
                .arg(n)
                .arg(c)
                .arg(y)
                .arg(x)
                .arg(r.output[i], 0, 'g', 9)
                .arg(expected[i], 0, 'g', 9);
        }
    return {};
}

// A row in a precision this machine cannot build is skipped with oneDNN's reason.
#define SKIP_UNLESS_BUILDABLE(precision)                                                           \
    do {                                                                                           \
        if (const auto reason = DnnlNetwork::unsupported(precision))                               \
            QSKIP(reason->c_str());                                                                \
    } while (false)

// A macro and not a function, because QVERIFY2 returns from the function it is expanded in: inside
// a helper it would end the helper, and the test would go on. A braced shape needs parentheres
// around it here, as the preprocessor splits arguments at its commas.
#define CHECK_RUN(result, shape, expected, tolerance)                                              \
    do {                                                                                           \
        const QString problem = mismatch(result, shape, expected, tolerance);                      \
        QVERIFY2(problem.isEmpty(), qPrintable(problem));                                          \
    } while (false)

// Here the bound holds for each element alike, however large the element is. That suits kernels
// whose rounding grows with the largest values and not with the single one.
#define CHECK_RUN_WITHIN(result, shape, expected, bound)                                           \
    do {                                                                                           \
        const QString problem = mismatch(result, shape, expected, bound, true);                    \
        QVERIFY2(problem.isEmpty(), qPrintable(problem));                                          \
    } while (false)

// Distinct negative integers in a scrambled order: the maximum of a window is not always in
// the same corner, and a pooling that pads with zeros shows. Exact in bf16 up to 256.
Floats distinctNegatives(std::int64_t n) {
    // Stepping by 7 modulo m visits each remainder once as long as 7 doesn't divide m, so the
    // first n values are distinct. For 14 elements m becomes 15. For 25 it stays 25 and the values
    // begin 0 - 30 = -30, 7 - 30 = -23, 14 - 30 = -16. The largest possible value is -6, so a zero
    // from padding would win any window it got into.
    std::int64_t m = n;
    while (std::gcd(m, std::int64_t(7)) != 1)
        ++m;
    Floats v(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
        v[std::size_t(i)] = float((7 * i) % m - (m + 5));
    return v;
}

// Multiples of 1/8 in [-1, 1]: exact in bf16, and so are their small sums and products.
Floats eighths(std::int64_t n, int seed = 0) {
    // The remainders 0 to 16 become -8 to 8 and then eighths. The pattern repeats after 17
    // elements, which is none of the tests' widths, so neighbouring rows differ. Another seed
    // starts elsewhere: seed 0 begins with -1 and seed 3 with -5/8, which keeps weights from being
    // a copy of the input.
    Floats v(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
        v[std::size_t(i)] = float((i * 5 + seed) % 17 - 8) / 8.0f;
    return v;
}

// The residual's Add after `out` in the form's order ("add own input first": the residual
// first), the residual being x for "add input", Sigmoid(x) made here for "add later", and
// else r; `expected` gains `residual`, which "add later" turns into its Sigmoid. The sum is y.
const char* addResidual(Model& m, const QByteArray& form, const char* out, Floats residual,
                        Floats& expected) {
    const char* other = form == "add input" ? "x" : "r";
    if (form == "add later") {
        m.node("Sigmoid", {"x"}, "sig");
        other = "sig";
        for (float& v : residual)
            v = 1.0f / (1.0f + std::exp(-v));
    }
    if (form == "add own input first")
        m.node("Add", {other, out}, "y");
    else
        m.node("Add", {out, other}, "y");
    for (std::size_t i = 0; i < expected.size(); ++i)
        expected[i] += residual[i];
    return "y";
}

Floats relu(Floats v) {
    for (float& x : v)
        x = std::max(x, 0.0f);
    return v;
}

// Values lie row by row, then channel by channel, then image by image, which is the plain layout
// the network takes in and gives out whatever it uses between.
float at(const Floats& v, const Shape& s, std::int64_t n, std::int64_t c, std::int64_t y,
         std::int64_t x) {
    return v[std::size_t(((n * s[1] + c) * s[2] + y) * s[3] + x)];
}

// The plain maximum over each window, clipped to the input.
Floats maxPoolReference(const Floats& in, const Shape& s, const Ints& kernel, const Ints& strides,
                        const Ints& pads, const Shape& out) {
    // `out` decides how many windows there are, so ceil and floor mode need no code here. For the
    // same reason the end paddings, pads[2] and pads[3], are not read: they influence the number
    // of windows and not where one starts.
    Floats result;
    for (std::int64_t n = 0; n < out[0]; ++n)
        for (std::int64_t c = 0; c < out[1]; ++c)
            for (std::int64_t oy = 0; oy < out[2]; ++oy)
                for (std::int64_t ox = 0; ox < out[3]; ++ox) {
                    // Starting from minus infinity and skipping positions outside the input keeps
                    // padding out of the maximum. With the negative test values, padding counted
                    // as zero would show at once.
                    float m = -std::numeric_limits<float>::infinity();
                    for (std::int64_t y = oy * strides[0] - pads[0];
                         y < oy * strides[0] - pads[0] + kernel[0]; ++y)
                        for (std::int64_t x = ox * strides[1] - pads[1];
                             x < ox * strides[1] - pads[1] + kernel[1]; ++x)
                            if (y >= 0 && y < s[2] && x >= 0 && x < s[3])
                                m = std::max(m, at(in, s, n, c, y, x));
                    result.push_back(m);
                }
    return result;
}

// The direct sum, zero outside the input. Weights O x I x kH x kW.
Floats convReference(const Floats& in, const Shape& s, const Floats& w, const Floats& bias,
                     const Ints& kernel, const Ints& strides, const Ints& dilations,
                     const Ints& pads, const Shape& out) {
    Floats result;
    for (std::int64_t n = 0; n < out[0]; ++n)
        for (std::int64_t o = 0; o < out[1]; ++o)
            for (std::int64_t oy = 0; oy < out[2]; ++oy)
                for (std::int64_t ox = 0; ox < out[3]; ++ox) {
                    // Summed in double, so that the reference's own rounding stays far below the
                    // tolerances it is compared under.
                    double sum = bias.empty() ? 0.0 : bias[std::size_t(o)];
                    for (std::int64_t i = 0; i < s[1]; ++i)
                        for (std::int64_t ky = 0; ky < kernel[0]; ++ky)
                            for (std::int64_t kx = 0; kx < kernel[1]; ++kx) {
                                // Example with stride 2, dilation 2 and padding 2: output row 1
                                // starts at 1 * 2 - 2 = 0 and reads the input rows 0, 2 and 4. The
                                // kernel is applied as it lies, without being flipped, as ONNX
                                // defines Conv.
                                const auto y = oy * strides[0] - pads[0] + ky * dilations[0];
                                const auto x = ox * strides[1] - pads[1] + kx * dilations[1];
                                if (y >= 0 && y < s[2] && x >= 0 && x < s[3])
                                    sum += double(at(in, s, n, i, y, x)) *
                                           w[std::size_t(
                                               ((o * s[1] + i) * kernel[0] + ky) * kernel[1] + kx)];
                            }
                    result.push_back(float(sum));
                }
    return result;
}

// Weights of a 1x1 convolution that mixes channels, with -1, 0 and 1.
Floats mixing(std::int64_t outputs, std::int64_t inputs) {
    // With three inputs the first output gets the weights -1, 1, 0 and the second 0, -1, 1.
    // Neighbouring outputs thus combine the inputs differently, and a mix-up of channels changes
    // the values, while sums of eighths remain exact.
    Floats w;
    for (std::int64_t o = 0; o < outputs; ++o)
        for (std::int64_t i = 0; i < inputs; ++i)
            w.push_back(float((o + 2 * i) % 3 - 1));
    return w;
}

// As the weights of a 1x1 convolution this passes each channel on unchanged. A convolution can
// then be put before or after an operator without changing the expected values.
Floats identity(std::int64_t channels) {
    Floats w(std::size_t(channels * channels), 0.0f);
    for (std::int64_t c = 0; c < channels; ++c)
        w[std::size_t(c * channels + c)] = 1.0f;
    return w;
}

} // namespace

class NetworkTest : public QObject {
    Q_OBJECT
private slots:
    void maxPool_data() {
        QTest::addColumn<Shape>("input");
        QTest::addColumn<Ints>("kernel");
        QTest::addColumn<Ints>("strides");
        QTest::addColumn<Ints>("pads");
        QTest::addColumn<int>("ceil");
        QTest::addColumn<Shape>("output");
        QTest::addColumn<Floats>("expected"); // empty: maxPoolReference
        QTest::addColumn<Precision>("precision");
        QTest::addColumn<int>("threads");
        // Between identity 1x1 convolutions, as in a network: then the activations around the
        // pooling are the network's (bf16, blocked), not the input's and output's. "3x3": the
        // first is a 3x3 on our Winograd kernel, which writes the pooling with its output.
        QTest::addColumn<QByteArray>("between");
        struct Case {
            const char* name;
            Shape input;
            Ints kernel, strides, pads;
            int ceil;
            Shape output;
            Floats expected;
        };
        // The 5x5 input:
        //   -30 -23 -16  -9 -27
        //   -20 -13  -6 -24 -17
        //   -10 -28 -21 -14  -7
        //   -25 -18 -11 -29 -22
        //   -15  -8 -26 -19 -12
        // In ceil mode the last window of a row or column covers the fifth one alone.
        const Floats ceil5{-13, -6, -17, -10, -11, -7, -8, -19, -12}, floor5{-13, -6, -10, -11};
        const Case cases[] = {
            {"5x5 ceil", {1, 1, 5, 5}, {2, 2}, {2, 2}, {0, 0, 0, 0}, 1, {1, 1, 3, 3}, ceil5},
            {"5x5 floor", {1, 1, 5, 5}, {2, 2}, {2, 2}, {0, 0, 0, 0}, 0, {1, 1, 2, 2}, floor5},
            {"2x3x7 ceil", {1, 2, 3, 7}, {2, 2}, {2, 2}, {0, 0, 0, 0}, 1, {1, 2, 2, 4}, {}},
            {"2x3x7 floor", {1, 2, 3, 7}, {2, 2}, {2, 2}, {0, 0, 0, 0}, 0, {1, 2, 1, 3}, {}},
            // 6 + 2 - 3 = 5 over stride 2: the fourth window starts on the last row.
            {"3x3 padded ceil", {1, 1, 6, 6}, {3, 3}, {2, 2}, {1, 1, 1, 1}, 1, {1, 1, 4, 4}, {}},
            {"3x3 padded floor", {1, 1, 6, 6}, {3, 3}, {2, 2}, {1, 1, 1, 1}, 0, {1, 1, 3, 3}, {}},
            // ceil((6 + 1 - 2) / 2) + 1 = 4 windows, but the fourth would start in the padding.
            {"ceil, end padding", {1, 1, 2, 6}, {2, 2}, {2, 2}, {0, 0, 0, 1}, 1, {1, 1, 1, 3}, {}},
            {"two images ceil", {2, 3, 5, 4}, {2, 2}, {2, 2}, {0, 0, 0, 0}, 1, {2, 3, 3, 2}, {}},
        };
        for (const bool between : {false, true})
            for (const Precision precision : {Precision::fp32, Precision::bf16})
                for (const Case& c : cases)
                    QTest::addRow("%s, %s%s", c.name, DnnlNetwork::name(precision),
                                  between ? ", between convolutions" : "")
                        << c.input << c.kernel << c.strides << c.pads << c.ceil << c.output
                        << c.expected << precision << (precision == Precision::fp32 ? 1 : 2)
                        << QByteArray(between ? "1x1" : "");
        const Case after[] = {
            {"9x7 ceil", {1, 24, 9, 7}, {2, 2}, {2, 2}, {0, 0, 0, 0}, 1, {1, 24, 5, 4}, {}},
            {"9x7 floor", {1, 24, 9, 7}, {2, 2}, {2, 2}, {0, 0, 0, 0}, 0, {1, 24, 4, 3}, {}},
            {"two images, 8x10",
             {2, 16, 8, 10},
             {2, 2},
             {2, 2},
             {0, 0, 0, 0},
             1,
             {2, 16, 4, 5},
             {}},
        };
        // fp32: in bf16 that first convolution reads the fp32 input (see the direct rows).
        for (const Case& c : after)
            QTest::addRow("%s, after a 3x3", c.name)
                << c.input << c.kernel << c.strides << c.pads << c.ceil << c.output << c.expected
                << Precision::fp32 << 3 << QByteArray("3x3");
    }

    void maxPool() {
        QFETCH(Shape, input);
        QFETCH(Ints, kernel);
        QFETCH(Ints, strides);
        QFETCH(Ints, pads);
        QFETCH(int, ceil);
        QFETCH(Shape, output);
        QFETCH(Floats, expected);
        QFETCH(Precision, precision);
        QFETCH(int, threads);
        QFETCH(QByteArray, between);
        SKIP_UNLESS_BUILDABLE(precision);
        const std::int64_t channels = input[1];
        Model m;
        const bool winograd = between == "3x3";
        Floats x = distinctNegatives(elements(input)), pooled = x;
        if (winograd) {
            // Relu'd, so that the zeros the kernel pads with would show as maxima.
            x = eighths(elements(input));
            const Floats w = eighths(channels * channels * 9, 3);
            m.conv("x", "c", {channels, channels, 3, 3}, w, {}).ints("pads", {1, 1, 1, 1});
            m.node("Relu", {"c"}, "before");
            pooled =
                relu(convReference(x, input, w, {}, {3, 3}, {1, 1}, {1, 1}, {1, 1, 1, 1}, input));
        } else if (!between.isEmpty()) {
            m.conv("x", "before", {channels, channels, 1, 1}, identity(channels), {});
        }
        m.node("MaxPool", {between.isEmpty() ? "x" : "before"}, "pool")
            .ints("kernel_shape", kernel)
            .ints("strides", strides)
            .ints("pads", pads)
            .integer("ceil_mode", ceil);
        if (!between.isEmpty())
            m.conv("pool", "after", {channels, channels, 1, 1}, identity(channels), {});
        if (expected.empty())
            expected = maxPoolReference(pooled, input, kernel, strides, pads, output);
        const std::string bytes = m.bytes(between.isEmpty() ? "pool" : "after");
        if (!winograd) {
            const Run r = run(bytes, input, x, precision, threads);
            CHECK_RUN(r, output, expected, 0.0f);
            return;
        }
        const Run r = run(bytes, input, x, precision, threads, Kernels::ours);
        if (WinogradConv::widestBlock())
            QVERIFY2(r.kernels.contains("+pool") && !r.kernels.contains("pooling"),
                     qPrintable(r.kernels));
        float scale = 1.0f;
        for (const float v : expected)
            scale = std::max(scale, std::abs(v));
        // As conv()'s Winograd rows.
        CHECK_RUN_WITHIN(r, output, expected, 2e-5f * scale);
    }

    void resize_data() {
        QTest::addColumn<Shape>("input");
        QTest::addColumn<Floats>("values");
        QTest::addColumn<Ints>("sizes");
        QTest::addColumn<QByteArray>("sizesFrom");
        QTest::addColumn<Floats>("expected");
        // Up, by 3/2 and 5/3. Columns: x_in = (x + 0.5) * 3/5 - 0.5 = 0 (clamped from -0.2),
        // 0.4, 1, 1.6, 2 (clamped from 2.2); rows: 0 (from -1/6), 0.5, 1 (from 7/6).
        // At column 1, output row 0 is 0.6 * 1 + 0.4 * 2 = 1.4 and output row 1 is halfway
        // between that and 0.6 * 5 + 0.4 * 3 = 4.2: 2.8.
        const Floats up{1, 2, 4, //
                        5, 3, 8};
        const Floats upExpected{1, 1.4f, 2,    3.2f, 4, //
                                3, 2.8f, 2.5f, 4.6f, 6, //
                                5, 4.2f, 3,    6,    8};
        // Down, by 3/4: rows and columns at 1/6, 1.5 and 17/6.
        const Floats down{1, 2, 0, 4, //
                          5, 3, 6, 2, //
                          0, 8, 1, 7, //
                          4, 2, 9, 3};
        const Floats downExpected{1.75f,      19.0f / 12, 29.0f / 9, //
                                  3,          4.5f,       13.0f / 3, //
                                  59.0f / 18, 16.0f / 3,  13.0f / 3};
        // A second channel 10 higher: the interpolation weights sum to one.
        const auto twice = [](const Floats& v) {
            Floats result = v;
            for (const float x : v)
                result.push_back(x + 10);
            return result;
        };
        QTest::newRow("up, sizes by a Constant")
            << Shape{1, 1, 2, 3} << up << Ints{1, 1, 3, 5} << QByteArray("constant") << upExpected;
        QTest::newRow("up, sizes from the input's shape")
            << Shape{1, 1, 2, 3} << up << Ints{1, 1, 3, 5} << QByteArray("shape") << upExpected;
        QTest::newRow("up, sizes from another tensor's shape")
            << Shape{1, 1, 2, 3} << up << Ints{1, 1, 3, 5} << QByteArray("other") << upExpected;
        QTest::newRow("up, two channels") << Shape{1, 2, 2, 3} << twice(up) << Ints{1, 2, 3, 5}
                                          << QByteArray("shape") << twice(upExpected);
        QTest::newRow("down, sizes by an initializer")
            << Shape{1, 1, 4, 4} << down << Ints{1, 1, 3, 3} << QByteArray("initializer")
            << downExpected;
        QTest::newRow("down, sizes and empty scales")
            << Shape{1, 1, 4, 4} << down << Ints{1, 1, 3, 3} << QByteArray("empty scales")
            << downExpected;
        QTest::newRow("down, two channels") << Shape{1, 2, 4, 4} << twice(down) << Ints{1, 2, 3, 3}
                                            << QByteArray("constant") << twice(downExpected);
        // Larger planes against OpenCV's bilinear resizing, which maps pixels the same way.
        const auto plane = [](int height, int width, int outHeight, int outWidth) {
            cv::Mat in(height, width, CV_32FC1), out;
            cv::RNG(height).fill(in, cv::RNG::UNIFORM, -4.0, 4.0);
            cv::resize(in, out, {outWidth, outHeight}, 0, 0, cv::INTER_LINEAR);
            return std::make_pair(Floats(in.begin<float>(), in.end<float>()),
                                  Floats(out.begin<float>(), out.end<float>()));
        };
        const auto [doubled, doubledExpected] = plane(37, 29, 74, 58);
        QTest::newRow("up by two, 37x29") << Shape{1, 1, 37, 29} << doubled << Ints{1, 1, 74, 58}
                                          << QByteArray("constant") << doubledExpected;
        const auto [shrunk, shrunkExpected] = plane(37, 29, 20, 13);
        QTest::newRow("down, 37x29 to 20x13") << Shape{1, 1, 37, 29} << shrunk << Ints{1, 1, 20, 13}
                                              << QByteArray("constant") << shrunkExpected;
    }

    void resize() {
        QFETCH(Shape, input);
        QFETCH(Floats, values);
        QFETCH(Ints, sizes);
        QFETCH(QByteArray, sizesFrom);
        QFETCH(Floats, expected);
        Model m;
        std::string scales;
        if (sizesFrom == "constant") {
            m.constant("sizes", sizes);
        } else if (sizesFrom == "initializer") {
            m.integers("sizes", sizes);
        } else if (sizesFrom == "empty scales") {
            m.integers("sizes", sizes);
            m.floats("scales", {0}, {});
            scales = "scales";
        } else if (sizesFrom == "shape") {
            // As exporters write a resize to a fixed size: batch and channels from the input.
            m.node("Shape", {"x"}, "shape");
            m.constant("zero", {0});
            m.constant("two", {2});
            m.node("Slice", {"shape", "zero", "two"}, "batchChannels");
            m.constant("size", {sizes[2], sizes[3]});
            m.node("Concat", {"batchChannels", "size"}, "sizes").integer("axis", 0);
        } else {
            // As exporters write a resize to another tensor's size: Shape(t)[-2:], t padded
            // from x to the size wanted.
            m.conv("x", "t", {1, input[1], 1, 1}, Floats(std::size_t(input[1]), 1.0f), {})
                .ints("pads", {0, 0, sizes[2] - input[2], sizes[3] - input[3]});
            m.node("Shape", {"x"}, "xShape");
            m.node("Shape", {"t"}, "tShape");
            m.integers("zero", {0});
            m.integers("two", {2});
            m.integers("minusTwo", {-2});
            m.integers("last", {std::numeric_limits<std::int64_t>::max()});
            m.integers("one", {1});
            m.node("Slice", {"xShape", "zero", "two", "zero", "one"}, "batchChannels");
            m.node("Slice", {"tShape", "minusTwo", "last"}, "size");
            m.node("Concat", {"batchChannels", "size"}, "sizes").integer("axis", 0);
        }
        m.node("Resize", {"x", "", scales, "sizes"}, "y")
            .text("mode", "linear")
            .text("coordinate_transformation_mode", "half_pixel");
        const Shape output{sizes[0], sizes[1], sizes[2], sizes[3]};
        // Ours where the planes lie one after another, oneDNN's anywhere; rows shared out.
        for (const Kernels kernels : {Kernels::chosen, Kernels::oneDnn}) {
            const Run r = run(m.bytes("y"), input, values, Precision::fp32, 3, kernels);
            CHECK_RUN(r, output, expected, 1e-5f);
            QCOMPARE(r.kernels.contains("linear_resize"),
                     kernels == Kernels::chosen && input[1] == 1);
        }
    }

    void concat_data() {
        QTest::addColumn<Shape>("input");
        QTest::addColumn<int>("convChannels");
        QTest::addColumn<QByteArray>("parts"); // A: Relu(x), B: Conv1x1(x), x: the input
        QTest::addColumn<bool>("convAfter");   // an identity 1x1 convolution reads the result
        QTest::addColumn<Precision>("precision");
        QTest::addColumn<int>("threads");
        QTest::addColumn<bool>("convBefore"); // A and B read an identity convolution of x
        // `parts` gives the order in the concatenation, one letter for each part, and may name a
        // part twice. `convChannels` is the number of channels of B; A and x have as many as the
        // input.
        struct Case {
            const char* name;
            Shape input;
            int convChannels;
            const char* parts;
            bool convAfter;
        };
        // Parts of whole blocks of 16 channels may be written in place; parts given twice
        // and the input itself are copied.
        const Case cases[] = {
            {"2 + 1", {1, 1, 3, 4}, 2, "BA", false},
            {"3 + 5", {1, 5, 3, 4}, 3, "BA", false},
            {"3 + 5, in order made, read by a convolution", {1, 3, 3, 4}, 5, "AB", true},
            {"16 + 16", {1, 16, 3, 4}, 16, "BA", false},
            {"16 + 16, read by a convolution", {1, 16, 3, 4}, 16, "BA", true},
            {"16 + 20, read by a convolution", {1, 20, 3, 4}, 16, "BA", true},
            {"B x A B, read by a convolution", {1, 16, 3, 4}, 16, "BxAB", true},
            {"two images, 16 + 16", {2, 16, 3, 4}, 16, "BA", true},
        };
        // Again four variants of each case, with and without the convolution in front. Here fp32
        // gets two threads and bf16 one, the other way round than for the pooling.
        for (const bool convBefore : {false, true})
            for (const Precision precision : {Precision::fp32, Precision::bf16})
                for (const Case& c : cases)
                    QTest::addRow("%s, %s%s", c.name, DnnlNetwork::name(precision),
                                  convBefore ? ", after a convolution" : "")
                        << c.input << c.convChannels << QByteArray(c.parts) << c.convAfter
                        << precision << (precision == Precision::fp32 ? 2 : 1) << convBefore;
    }

    void concat() {
        QFETCH(Shape, input);
        QFETCH(int, convChannels);
        QFETCH(QByteArray, parts);
        QFETCH(bool, convAfter);
        QFETCH(Precision, precision);
        QFETCH(int, threads);
        QFETCH(bool, convBefore);
        SKIP_UNLESS_BUILDABLE(precision);
        const std::int64_t channels = input[1];
        Floats bias;
        // The offsets -0.5, -0.25, 0 and 0.25 in turn, all exact in bf16. They make neighbouring
        // channels of B differ even where the mixing weights repeat.
        for (int o = 0; o < convChannels; ++o)
            bias.push_back(float(o % 4) / 4 - 0.5f);
        Model m;
        // x1 holds the same values as x, so the expected parts can be computed from x in both
        // cases. What changes is that A and B then read a tensor made inside the network and no
        // longer its input.
        const char* source = convBefore ? "x1" : "x";
        if (convBefore)
            m.conv("x", "x1", {channels, channels, 1, 1}, identity(channels), {});
        m.node("Relu", {source}, "a");
        m.conv(source, "b", {convChannels, channels, 1, 1}, mixing(convChannels, channels), bias);

        const Floats x = eighths(elements(input));
        const Shape bShape{input[0], convChannels, input[2], input[3]};
        const Floats a = relu(x);
        const Floats b = convReference(x, input, mixing(convChannels, channels), bias, {1, 1},
                                       {1, 1}, {1, 1}, {0, 0, 0, 0}, bShape);
        struct Part {
            const char* name;
            const Floats* values;
            std::int64_t channels;
        };
        // The letter x stands for the graph's input itself, also when A and B read x1.
        const Part A{"a", &a, channels}, B{"b", &b, convChannels}, X{"x", &x, channels};
        std::vector<std::string> names;
        std::vector<Part> order;
        std::int64_t total = 0;
        for (const char p : parts) {
            order.push_back(p == 'A' ? A : p == 'B' ? B : X);
            names.push_back(order.back().name);
            total += order.back().channels;
        }
        m.node("Concat", names, "cat").integer("axis", 1);
        // Channels are joined within each image: with two images the order in memory is B and A of
        // the first, then B and A of the second. Putting whole tensors one after the other would
        // be right for a single image but not for two.
        const std::int64_t plane = input[2] * input[3];
        Floats expected;
        for (std::int64_t n = 0; n < input[0]; ++n)
            for (const Part& part : order)
                expected.insert(expected.end(), part.values->begin() + n * part.channels * plane,
                                part.values->begin() + (n + 1) * part.channels * plane);
        if (convAfter)
            m.conv("cat", "y", {total, total, 1, 1}, identity(total), {});
        const Shape output{input[0], total, input[2], input[3]};
        const Run r = run(m.bytes(convAfter ? "y" : "cat"), input, x, precision, threads);
        // In bf16 the values must be exact. At most 20 channels of eighths between -1 and 1 are
        // summed with weights -1, 0 and 1 and a quarter-step bias, so a sum stays below 256
        // eighths and fits the format's eight significant bits.
        CHECK_RUN(r, output, expected, precision == Precision::bf16 ? 0.0f : 1e-6f);
    }

    // A convolution on our Winograd kernel reading a concatenation with a 2x upsampling in
    // it, as the model's decoders do: the kernel makes the upsampling as it reads it, where the
    // part is whole blocks at a whole block's offset; anywhere else it is written first.
    void upsampledConcat_data() {
        QTest::addColumn<Shape>("input"); // the skip's size
        QTest::addColumn<bool>("upFirst");
        QTest::addColumn<std::int64_t>("upChannels");
        QTest::addColumn<int>("threads");
        QTest::addColumn<bool>("made"); // by the kernel as it reads it
        const std::int64_t b = std::max(WinogradConv::widestBlock(), 8);
        QTest::newRow("up first, 10x12") << Shape{1, b, 10, 12} << true << b << 3 << true;
        QTest::newRow("up second, 6x8, two blocks")
            << Shape{1, b, 6, 8} << false << 2 * b << 2 << true;
        // Tasks whose outputs would land on the source that later ones read, were its
        // lifetime not the convolution's.
        QTest::newRow("up first, 64x64, tasks") << Shape{1, b, 64, 64} << true << b << 3 << true;
        QTest::newRow("up first, 2x2 from 1x1") << Shape{1, 2 * b, 2, 2} << true << b << 1 << true;
        QTest::newRow("up second, after a part block")
            << Shape{1, b + 4, 8, 8} << false << b << 2 << false;
    }

    void upsampledConcat() {
        QFETCH(Shape, input);
        QFETCH(bool, upFirst);
        QFETCH(std::int64_t, upChannels);
        QFETCH(int, threads);
        QFETCH(bool, made);
        if (!WinogradConv::widestBlock())
            QSKIP(qPrintable("no Winograd kernel for " +
                             QString::fromStdString(DnnlNetwork::isaName())));
        const std::int64_t channels = input[1], total = channels + upChannels;
        const Shape lowShape{1, upChannels, input[2] / 2, input[3] / 2};
        // Four channels in: the input is smaller than the output, so that the source of the
        // upsampling is placed beside the input, where the output goes once the input is read.
        const Shape xShape{1, 4, input[2], input[3]};
        const Floats x = eighths(elements(xShape));
        // The skip, and the half-size source by a 1x1 of stride 2: both in the network's layout.
        const Floats skipWeights = mixing(channels, 4);
        const Floats lowWeights = mixing(upChannels, 4);
        Model m;
        m.conv("x", "skip", {channels, 4, 1, 1}, skipWeights, {});
        m.conv("x", "low", {upChannels, 4, 1, 1}, lowWeights, {}).ints("strides", {2, 2});
        m.constant("sizes", {1, upChannels, input[2], input[3]});
        m.node("Resize", {"low", "", "", "sizes"}, "up")
            .text("mode", "linear")
            .text("coordinate_transformation_mode", "half_pixel");
        m.node("Concat",
               upFirst ? std::vector<std::string>{"up", "skip"}
                       : std::vector<std::string>{"skip", "up"},
               "cat")
            .integer("axis", 1);
        const Floats w = eighths(8 * total * 9, 3);
        Floats bias;
        for (int o = 0; o < 8; ++o)
            bias.push_back(float(o % 3) / 4 - 0.25f);
        m.conv("cat", "y", {8, total, 3, 3}, w, bias).ints("pads", {1, 1, 1, 1});

        const Floats skip =
            convReference(x, xShape, skipWeights, {}, {1, 1}, {1, 1}, {1, 1}, {0, 0, 0, 0}, input);
        const Floats low = convReference(x, xShape, lowWeights, {}, {1, 1}, {2, 2}, {1, 1},
                                         {0, 0, 0, 0}, lowShape);
        Floats up;
        const int lowHeight = int(lowShape[2]), lowWidth = int(lowShape[3]);
        for (std::int64_t c = 0; c < upChannels; ++c) {
            cv::Mat from(lowHeight, lowWidth, CV_32FC1,
                         const_cast<float*>(low.data()) + c * lowHeight * lowWidth),
                to;
            cv::resize(from, to, {int(input[3]), int(input[2])}, 0, 0, cv::INTER_LINEAR);
            up.insert(up.end(), to.begin<float>(), to.end<float>());
        }
        Floats cat = upFirst ? up : skip;
        const Floats& second = upFirst ? skip : up;
        cat.insert(cat.end(), second.begin(), second.end());
        const Shape catShape{1, total, input[2], input[3]};
        const Shape output{1, 8, input[2], input[3]};
        const Floats expected =
            convReference(cat, catShape, w, bias, {3, 3}, {1, 1}, {1, 1}, {1, 1, 1, 1}, output);
        const Run r = run(m.bytes("y"), xShape, x, Precision::fp32, threads, Kernels::ours);
        QVERIFY2(r.kernels.contains("+up") == made, qPrintable(r.kernels));
        float scale = 1.0f;
        for (const float v : expected)
            scale = std::max(scale, std::abs(v));
        // As conv()'s Winograd rows.
        CHECK_RUN_WITHIN(r, output, expected, 2e-5f * scale);
    }

    void conv_data() {
        QTest::addColumn<Shape>("input");
        QTest::addColumn<Shape>("output");
        QTest::addColumn<Ints>("kernel");
        QTest::addColumn<Ints>("strides");
        QTest::addColumn<Ints>("dilations");
        QTest::addColumn<Ints>("pads");
        QTest::addColumn<QByteArray>("form");
        QTest::addColumn<int>("threads");
        QTest::addColumn<Kernels>("kernels");
        // form: "conv", "relu" (Relu(Conv(s))), or Add(Relu(Conv(s)), r) with r, s:
        //   "add input": r = s = x
        //   "add own input": r = s = Relu(x); "add own input first" is Add(r, Relu(Conv(s)))
        //   "add earlier": r = Relu(x), s = Conv1x1(r)
        //   "add later": s = x, r = Sigmoid(x) made after the convolution
        // or "after mixing" (and ", relu"): s = Conv1x1(x), the costlier convolution, so that
        // the network's layout is the one a 1x1 takes.
        QTest::newRow("stride 2, pads")
            << Shape{1, 2, 7, 6} << Shape{1, 3, 4, 3} << Ints{3, 3} << Ints{2, 2} << Ints{1, 1}
            << Ints{1, 1, 1, 1} << QByteArray("conv") << 1 << Kernels::chosen;
        QTest::newRow("dilation 2")
            << Shape{1, 2, 7, 7} << Shape{1, 3, 3, 3} << Ints{3, 3} << Ints{1, 1} << Ints{2, 2}
            << Ints{0, 0, 0, 0} << QByteArray("conv") << 1 << Kernels::chosen;
        // H: (6 + 0 + 1 - 3) / 2 + 1 = 3; W: (8 + 1 + 2 - 5) / 1 + 1 = 7.
        QTest::newRow("stride and dilation differing by axis")
            << Shape{1, 2, 6, 8} << Shape{1, 3, 3, 7} << Ints{3, 3} << Ints{2, 1} << Ints{1, 2}
            << Ints{0, 1, 1, 2} << QByteArray("conv") << 2 << Kernels::chosen;
        // H: (7 + 1 + 2 - 5) / 2 + 1 = 3; W: (6 + 2 + 0 - 3) / 2 + 1 = 3.
        QTest::newRow("stride 2, dilation 2, 3x2 kernel, uneven pads, relu")
            << Shape{1, 3, 7, 6} << Shape{1, 4, 3, 3} << Ints{3, 2} << Ints{2, 2} << Ints{2, 2}
            << Ints{1, 2, 2, 0} << QByteArray("relu") << 1 << Kernels::chosen;
        QTest::newRow("stride 2, dilation 2, 16 channels, relu")
            << Shape{1, 16, 9, 9} << Shape{1, 16, 5, 5} << Ints{3, 3} << Ints{2, 2} << Ints{2, 2}
            << Ints{2, 2, 2, 2} << QByteArray("relu") << 2 << Kernels::chosen;
        const auto residual = [](const char* name, const Shape& shape, const char* form,
                                 int threads, std::int64_t kernel = 3, std::int64_t dilation = 2) {
            const std::int64_t pad = dilation * (kernel - 1) / 2;
            QTest::newRow(name) << shape << shape << Ints{kernel, kernel} << Ints{1, 1}
                                << Ints{dilation, dilation} << Ints{pad, pad, pad, pad}
                                << QByteArray(form) << threads << Kernels::chosen;
        };
        residual("residual: the input", {1, 4, 6, 5}, "add input", 1);
        residual("residual: the input, 16 channels", {1, 16, 6, 6}, "add input", 2);
        residual("residual: own input", {1, 3, 5, 5}, "add own input", 1);
        residual("residual: own input, 16 channels", {1, 16, 6, 6}, "add own input", 2);
        residual("residual: own input first", {1, 16, 6, 6}, "add own input first", 1);
        residual("residual: own input, 1x1, 32 channels", {1, 32, 4, 4}, "add own input", 1, 1, 1);
        residual("residual: made earlier", {1, 16, 6, 6}, "add earlier", 2);
        residual("residual: made earlier, dilation 4", {1, 16, 6, 6}, "add earlier", 1, 3, 4);
        residual("residual: made later", {1, 16, 6, 6}, "add later", 1);

        // Our Winograd kernel wherever it applies: output sizes that are not whole 4x4 tiles,
        // paddings from none to more than the kernel, channel counts that fill no block or
        // several (3 in and out goes through reorders), and every fused form.
        const auto winograd = [](const char* name, std::int64_t channels, std::int64_t outputs,
                                 std::int64_t height, std::int64_t width, const Ints& pads,
                                 const char* form, int threads) {
            const Shape in{1, channels, height, width};
            const Shape out{1, outputs, height + pads[0] + pads[2] - 2,
                            width + pads[1] + pads[3] - 2};
            QTest::addRow("winograd: %s", name)
                << in << out << Ints{3, 3} << Ints{1, 1} << Ints{1, 1} << pads << QByteArray(form)
                << threads << Kernels::ours;
        };
        winograd("1x1 out, no padding", 8, 8, 3, 3, {0, 0, 0, 0}, "conv", 1);
        winograd("1x1 out from 1x1", 16, 8, 1, 1, {1, 1, 1, 1}, "relu", 1);
        winograd("5x7, 13 to 13", 13, 13, 5, 7, {1, 1, 1, 1}, "relu", 1);
        winograd("9x9, 3 to 3", 3, 3, 9, 9, {1, 1, 1, 1}, "conv", 2);
        winograd("9x9, padding 2", 16, 24, 7, 7, {2, 2, 2, 2}, "relu", 3);
        winograd("17x13, uneven padding", 40, 16, 16, 13, {2, 0, 1, 2}, "conv", 2);
        winograd("17x13, 64 to 64", 64, 64, 17, 13, {1, 1, 1, 1}, "relu", 4);
        winograd("20x20, 64 to 40", 64, 40, 20, 20, {1, 1, 1, 1}, "relu", 3);
        winograd("residual: the input", 16, 16, 9, 9, {1, 1, 1, 1}, "add input", 2);
        winograd("residual: the input, 13 channels", 13, 13, 5, 7, {1, 1, 1, 1}, "add input", 1);
        winograd("residual: own input", 40, 40, 17, 13, {1, 1, 1, 1}, "add own input", 3);
        winograd("residual: own input first", 8, 8, 9, 9, {1, 1, 1, 1}, "add own input first", 1);
        winograd("residual: made earlier", 64, 64, 12, 9, {1, 1, 1, 1}, "add earlier", 2);
        winograd("residual: made later", 16, 16, 5, 7, {1, 1, 1, 1}, "add later", 2);
        winograd("residual: 3 channels", 3, 3, 5, 7, {1, 1, 1, 1}, "add earlier", 1);

        // Dilated convolutions as Winograd over the phases of their input: odd sizes that split
        // into phases of unequal size, the model's paddings (as much as the dilation) and
        // others.
        const auto polyphase = [](const char* name, std::int64_t channels, std::int64_t outputs,
                                  std::int64_t height, std::int64_t width, std::int64_t dilation,
                                  const Ints& pads, const char* form, int threads) {
            const Shape in{1, channels, height, width};
            const Shape out{1, outputs, height + pads[0] + pads[2] - 2 * dilation,
                            width + pads[1] + pads[3] - 2 * dilation};
            QTest::addRow("polyphase: %s", name)
                << in << out << Ints{3, 3} << Ints{1, 1} << Ints{dilation, dilation} << pads
                << QByteArray(form) << threads << Kernels::ours;
        };
        polyphase("d2, 13x11", 16, 16, 13, 11, 2, {2, 2, 2, 2}, "relu", 1);
        polyphase("d2, pads 1", 8, 16, 9, 10, 2, {1, 1, 1, 1}, "conv", 2);
        polyphase("d4, 32x32", 16, 16, 32, 32, 4, {4, 4, 4, 4}, "add earlier", 3);
        polyphase("d4, 19x17, uneven pads", 16, 24, 19, 17, 4, {4, 3, 2, 5}, "relu", 2);
        // One block of channels each side: a narrower count in no block would be nhwc.
        const int block = std::max(WinogradConv::widestBlock(), 8);
        polyphase("d8, 17x19, one block", block, block, 17, 19, 8, {8, 8, 8, 8}, "add own input",
                  1);
        polyphase("d8, 16x16, 40 channels", 40, 40, 16, 16, 8, {8, 8, 8, 8}, "add input", 4);
        polyphase("d2, 13x11, residual made later", 16, 16, 13, 11, 2, {2, 2, 2, 2}, "add later",
                  2);
        polyphase("d4, 19x17, 24 to 16", 24, 16, 19, 17, 4, {4, 3, 2, 5}, "relu", 3);
        // Enough weights for the kernel's phase by phase schedule, which reads the phases in
        // place too.
        polyphase("d2, 18x18, 192 channels, phase by phase", 192, 192, 18, 18, 2, {2, 2, 2, 2},
                  "add own input", 3);

        // One output channel: pixels in runs of 8 and single ones at the edges.
        const auto single = [](const char* name, std::int64_t channels, std::int64_t height,
                               std::int64_t width, const Ints& pads, const char* form,
                               int threads) {
            const Shape in{1, channels, height, width};
            const Shape out{1, 1, height + pads[0] + pads[2] - 2, width + pads[1] + pads[3] - 2};
            QTest::addRow("single output: %s", name)
                << in << out << Ints{3, 3} << Ints{1, 1} << Ints{1, 1} << pads << QByteArray(form)
                << threads << Kernels::chosen;
        };
        single("64 to 1, 17x13", 64, 17, 13, {1, 1, 1, 1}, "after mixing, relu", 2);
        single("16 to 1, 30x21", 16, 30, 21, {1, 1, 1, 1}, "after mixing, relu", 3);
        single("13 to 1, uneven padding", 13, 9, 9, {2, 0, 0, 2}, "after mixing", 1);
        single("8 to 1, 1x1 out", 8, 3, 3, {0, 0, 0, 0}, "after mixing", 1);
    }

    void conv() {
        QFETCH(Shape, input);
        QFETCH(Shape, output);
        QFETCH(Ints, kernel);
        QFETCH(Ints, strides);
        QFETCH(Ints, dilations);
        QFETCH(Ints, pads);
        QFETCH(QByteArray, form);
        QFETCH(int, threads);
        QFETCH(Kernels, kernels);
        if (kernels == Kernels::ours && !WinogradConv::widestBlock())
            QSKIP(qPrintable("no Winograd kernel for " +
                             QString::fromStdString(DnnlNetwork::isaName())));
        const Floats x = eighths(elements(input));
        const Floats w = eighths(output[1] * input[1] * kernel[0] * kernel[1], 3);
        Floats bias;
        for (std::int64_t o = 0; o < output[1]; ++o)
            bias.push_back(float(o % 3) / 4 - 0.25f);
        Model m;
        const char* source = "x";
        Floats sourceValues = x, residual = x;
        if (form.startsWith("add own input") || form == "add earlier") {
            m.node("Relu", {"x"}, "r");
            source = "r";
            sourceValues = residual = relu(x);
        }
        if (form == "add earlier" || form.startsWith("after mixing")) {
            const Floats mix = mixing(input[1], input[1]);
            m.conv(source, "s", {input[1], input[1], 1, 1}, mix, {});
            sourceValues = convReference(sourceValues, input, mix, {}, {1, 1}, {1, 1}, {1, 1},
                                         {0, 0, 0, 0}, input);
            source = "s";
        }
        m.conv(source, "c", {output[1], input[1], kernel[0], kernel[1]}, w, bias)
            .ints("kernel_shape", kernel)
            .ints("strides", strides)
            .ints("dilations", dilations)
            .ints("pads", pads);
        Floats expected =
            convReference(sourceValues, input, w, bias, kernel, strides, dilations, pads, output);
        const char* out = "c";
        if (form != "conv" && form != "after mixing") {
            m.node("Relu", {"c"}, "cr");
            expected = relu(expected);
            out = "cr";
        }
        if (form.startsWith("add"))
            out = addResidual(m, form, out, residual, expected);
        const std::string bytes = m.bytes(out);
        // The rows for our kernels say which in their names; where they can run, they must:
        // on a blocked input, which fewer channels than a block are not.
        const QByteArray tag(QTest::currentDataTag());
        const bool phases = tag.startsWith("polyphase");
        if (kernels != Kernels::ours) {
            const Run r = run(bytes, input, x, Precision::fp32, threads, kernels);
            const char* ours = phases                            ? "+phases"
                               : tag.startsWith("single output") ? "single_output"
                                                                 : nullptr;
            const int block = WinogradConv::widestBlock();
            if (ours && block && input[1] >= block)
                QVERIFY2(r.kernels.contains(ours), qPrintable(r.kernels));
            CHECK_RUN(r, output, expected, 1e-5f);
            return;
        }
        // F(4x4, 3x3) rounds more than the direct sum: within 2e-5 of the largest output,
        // where a transposed transform or a tile off by one is off by whole units.
        const Run ours = run(bytes, input, x, Precision::fp32, threads, kernels);
        QVERIFY2(ours.kernels.contains("winograd"), qPrintable(ours.kernels));
        QVERIFY2(!phases || ours.kernels.contains("+phases"), qPrintable(ours.kernels));
        float scale = 1.0f;
        for (const float v : expected)
            scale = std::max(scale, std::abs(v));
        const Run direct = run(bytes, input, x, Precision::fp32, threads, Kernels::oneDnn);
        QVERIFY2(!direct.kernels.contains("winograd"), qPrintable(direct.kernels));
        CHECK_RUN_WITHIN(ours, output, expected, 2e-5f * scale);
        CHECK_RUN_WITHIN(ours, output, direct.output, 2e-5f * scale);
    }

    // Our Winograd kernel called as it is, phase by phase over the whole map (its weights
    // transformed as it goes) or in tasks, against the plain sum: odd sizes and paddings,
    // channels in no whole block, several images (as the phases of a dilated convolution
    // are), a residual of its own or the output itself, more threads than a phase has items,
    // bf16, the output's 2x2 max pooling written beside it, rounded down or up, and input
    // channels read as the 2x upsampling of another buffer.
    void direct_data() {
        QTest::addColumn<Shape>("input"); // NCHW
        QTest::addColumn<int>("outputs");
        QTest::addColumn<Ints>("pads"); // top, left, bottom, right
        QTest::addColumn<QByteArray>("residual");
        QTest::addColumn<bool>("bf16");
        QTest::addColumn<int>("threads");
        QTest::addColumn<bool>("phased");
        QTest::addColumn<QByteArray>("pooling"); // "none", "floor" or "ceil"
        QTest::addColumn<Ints>("upsampled");     // first channel and count, or none
        const auto row = [](const char* name, const Shape& input, int outputs, const Ints& pads,
                            const char* residual, bool bf16, int threads, bool phased = true,
                            const char* pooling = "none", const Ints& upsampled = {}) {
            QTest::newRow(name) << input << outputs << pads << QByteArray(residual) << bf16
                                << threads << phased << QByteArray(pooling) << upsampled;
        };
        row("one tile", {1, 16, 4, 4}, 16, {1, 1, 0, 0}, "none", false, 4);
        row("7x5, 40 to 24, a residual", {1, 40, 7, 5}, 24, {1, 1, 1, 1}, "other", false, 3);
        row("two images, 13 to 37, uneven pads, in place", {2, 13, 9, 11}, 37, {2, 0, 1, 2},
            "in place", false, 2);
        row("16x16, 64 to 72", {1, 64, 16, 16}, 72, {1, 1, 1, 1}, "none", false, 5);
        row("bf16, 32 to 48, in place", {1, 32, 10, 6}, 48, {1, 1, 1, 1}, "in place", true, 3);
        row("bf16, three images, 20 to 16, a residual", {3, 20, 5, 9}, 16, {0, 2, 2, 0}, "other",
            true, 2);
        row("pooled up, 7x5, 40 to 24, a residual", {1, 40, 7, 5}, 24, {1, 1, 1, 1}, "other", false,
            3, true, "ceil");
        row("pooled up, two images, 13 to 37, in place, tasks", {2, 13, 9, 11}, 37, {2, 0, 1, 2},
            "in place", false, 2, false, "ceil");
        row("pooled down, 11x10, 24 to 40, tasks", {1, 24, 11, 10}, 40, {1, 1, 1, 1}, "none", false,
            3, false, "floor");
        row("pooled, 16x16, 64 to 72, tasks", {1, 64, 16, 16}, 72, {1, 1, 1, 1}, "other", false, 4,
            false, "ceil");
        // More outputs than a task takes: 256 a task, then the rest.
        row("tasks, 9x13, 24 to 280", {1, 24, 9, 13}, 280, {1, 1, 1, 1}, "other", false, 3, false);
        row("pooled up, bf16, three images, 20 to 16", {3, 20, 5, 9}, 16, {0, 2, 2, 0}, "other",
            true, 2, false, "ceil");
        row("pooled down, bf16, 32 to 48, phases", {1, 32, 10, 7}, 48, {1, 1, 1, 1}, "in place",
            true, 3, true, "floor");
        // Blocks of the upsampled channels: the first, or between others; odd and even tile
        // corners (paddings 1 and 2, 0 and 3), sides of one source pixel and more.
        const std::int64_t b = std::max(WinogradConv::widestBlock(), 8);
        row("upsampled first block, 10x12, tasks", {1, 2 * b, 10, 12}, 24, {1, 1, 1, 1}, "other",
            false, 3, false, "none", {0, int(b)});
        row("upsampled middle block, two images, uneven pads, tasks", {2, 3 * b, 14, 6}, 16,
            {2, 0, 1, 3}, "in place", false, 2, false, "none", {int(b), int(b)});
        row("upsampled, 2x2 from 1x1, phases", {1, 2 * b, 2, 2}, 40, {1, 1, 1, 1}, "none", false, 2,
            true, "none", {0, int(2 * b)});
        row("upsampled and pooled, 8x16, phases", {1, 3 * b, 8, 16}, 32, {1, 1, 1, 1}, "other",
            false, 4, true, "ceil", {0, int(2 * b)});
        row("upsampled, bf16, 12x10, tasks", {1, 32, 12, 10}, 16, {1, 1, 1, 1}, "none", true, 3,
            false, "none", {16, 16});
    }

    void direct() {
        QFETCH(Shape, input);
        QFETCH(int, outputs);
        QFETCH(Ints, pads);
        QFETCH(QByteArray, residual);
        QFETCH(bool, bf16);
        QFETCH(int, threads);
        QFETCH(bool, phased);
        QFETCH(QByteArray, pooling);
        QFETCH(Ints, upsampled);
        const int block = WinogradConv::widestBlock();
        if (!block || (bf16 && block != 16))
            QSKIP(qPrintable("no Winograd kernel for this on " +
                             QString::fromStdString(DnnlNetwork::isaName())));
        const int images = int(input[0]), channels = int(input[1]);
        const int height = int(input[2]), width = int(input[3]);
        const int outHeight = height + int(pads[0] + pads[2]) - 2;
        const int outWidth = width + int(pads[1] + pads[3]) - 2;
        const Shape output{images, outputs, outHeight, outWidth};
        Floats x = eighths(elements(input)), given = x;
        // The upsampled channels: their source at half size, OpenCV's resizing of it in x,
        // and NaN where the kernel must not read.
        const int upFirst = upsampled.empty() ? 0 : int(upsampled[0]);
        const int upCount = upsampled.empty() ? 0 : int(upsampled[1]);
        const Shape lowShape{images, upCount, height / 2, width / 2};
        const Floats low = eighths(elements(lowShape), 7);
        for (int n = 0; n < images; ++n)
            for (int c = 0; c < upCount; ++c) {
                const std::size_t plane = std::size_t(height) * width;
                cv::Mat from(height / 2, width / 2, CV_32FC1,
                             const_cast<float*>(low.data()) +
                                 (std::size_t(n) * upCount + c) * plane / 4),
                    to;
                cv::resize(from, to, {width, height}, 0, 0, cv::INTER_LINEAR);
                const std::size_t at = (std::size_t(n) * channels + upFirst + c) * plane;
                std::copy(to.begin<float>(), to.end<float>(), x.begin() + std::ptrdiff_t(at));
                std::fill_n(given.begin() + std::ptrdiff_t(at), plane, std::nanf(""));
            }
        const Floats w = eighths(std::int64_t(outputs) * channels * 9, 3);
        Floats bias;
        for (int o = 0; o < outputs; ++o)
            bias.push_back(float(o % 3) / 4 - 0.25f);
        const Floats r = eighths(elements(output), 5);

        // nChw16c or nChw8c, in fp32 or bf16 (eighths are exact in either).
        const auto blocks = [&](int count) { return (count + block - 1) / block; };
        const auto pack = [&](const Floats& plain, const Shape& shape) {
            const int n = int(shape[0]), c = int(shape[1]), h = int(shape[2]), wd = int(shape[3]);
            std::vector<float> packed(std::size_t(n) * blocks(c) * block * h * wd, 0.0f);
            for (int i = 0; i < n; ++i)
                for (int k = 0; k < c; ++k)
                    for (int p = 0; p < h * wd; ++p)
                        packed[((std::size_t(i) * blocks(c) + k / block) * h * wd + p) * block +
                               k % block] = plain[(std::size_t(i) * c + k) * h * wd + p];
            return packed;
        };
        const auto unpack = [&](const std::vector<float>& packed, const Shape& shape) {
            const int n = int(shape[0]), c = int(shape[1]), h = int(shape[2]), wd = int(shape[3]);
            Floats plain(std::size_t(elements(shape)));
            for (int i = 0; i < n; ++i)
                for (int k = 0; k < c; ++k)
                    for (int p = 0; p < h * wd; ++p)
                        plain[(std::size_t(i) * c + k) * h * wd + p] =
                            packed[((std::size_t(i) * blocks(c) + k / block) * h * wd + p) * block +
                                   k % block];
            return plain;
        };
        struct Buffer {
            std::unique_ptr<void, decltype(&std::free)> data{nullptr, &std::free};
            std::size_t count = 0;
            bool bf16 = false;
            Buffer(const std::vector<float>& values, bool halves)
                : data(std::aligned_alloc(64, (values.size() * 4 + 63) / 64 * 64 + 64), &std::free)
                , count(values.size())
                , bf16(halves) {
                for (std::size_t i = 0; i < count; ++i)
                    if (bf16) {
                        std::uint32_t bits = 0;
                        std::memcpy(&bits, &values[i], 4);
                        static_cast<std::uint16_t*>(data.get())[i] = std::uint16_t(bits >> 16);
                    } else {
                        static_cast<float*>(data.get())[i] = values[i];
                    }
            }
            std::vector<float> values() const {
                std::vector<float> v(count);
                for (std::size_t i = 0; i < count; ++i)
                    if (bf16) {
                        const std::uint32_t bits =
                            std::uint32_t(static_cast<const std::uint16_t*>(data.get())[i]) << 16;
                        std::memcpy(&v[i], &bits, 4);
                    } else {
                        v[i] = static_cast<const float*>(data.get())[i];
                    }
                return v;
            }
        };
        const Buffer source(pack(given, input), bf16);
        const Buffer lowSource(pack(low, lowShape), bf16);
        const std::vector<float> own = pack(r, output);

        WinogradConv::Geometry g;
        g.images = images;
        g.channels = channels;
        g.outputs = outputs;
        g.height = height;
        g.width = width;
        g.outHeight = outHeight;
        g.outWidth = outWidth;
        g.padTop = int(pads[0]);
        g.padLeft = int(pads[1]);
        g.block = block;
        g.bf16 = bf16;
        g.schedule = phased ? WinogradConv::Schedule::phases : WinogradConv::Schedule::tasks;
        g.upsampledFirst = upFirst;
        g.upsampled = upCount;
        const bool up = pooling == "ceil";
        const Shape pooledShape{images, outputs, (outHeight + up) / 2, (outWidth + up) / 2};
        if (pooling != "none") {
            g.pooledHeight = int(pooledShape[2]);
            g.pooledWidth = int(pooledShape[3]);
        }
        const WinogradConv conv(g, w.data(), bias.data(), true, threads);
        QVERIFY2((conv.blocking() == "phased") == phased, conv.blocking().c_str());
        Buffer target(residual == "in place" ? own : std::vector<float>(own.size(), 7.0f), bf16);
        const Buffer other(own, bf16);
        // NaN where nothing is written.
        Buffer pooled(pack(Floats(std::size_t(elements(pooledShape)), std::nanf("")), pooledShape),
                      bf16);
        std::vector<char> scratch(conv.scratchBytes() + 128);
        void* aligned = scratch.data() + (64 - std::uintptr_t(scratch.data()) % 64) % 64;
        omp_set_num_threads(threads);
        conv.run(source.data.get(),
                 residual == "none"       ? nullptr
                 : residual == "in place" ? target.data.get()
                                          : other.data.get(),
                 target.data.get(), aligned, pooling == "none" ? nullptr : pooled.data.get(),
                 upCount ? lowSource.data.get() : nullptr);

        Floats expected =
            relu(convReference(x, input, w, bias, {3, 3}, {1, 1}, {1, 1}, pads, output));
        if (residual != "none")
            for (std::size_t i = 0; i < expected.size(); ++i)
                expected[i] += r[i];
        const Floats got = unpack(target.values(), output);
        float worst = 0.0f, scale = 1.0f;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            worst = std::max(worst, std::abs(got[i] - expected[i]));
            scale = std::max(scale, std::abs(expected[i]));
        }
        // As the task by task rows of conv(); bf16 output rounds to 8 bits of mantissa.
        QVERIFY2(worst <= (bf16 ? 1.0f / 128 : 2e-5f) * scale,
                 qPrintable(QStringLiteral("off by %1 of %2").arg(worst).arg(scale)));
        if (pooling == "none")
            return;
        // The maxima of what it wrote, exactly: rounding to bf16 keeps the order.
        const Floats windows =
            maxPoolReference(got, output, {2, 2}, {2, 2}, {0, 0, up, up}, pooledShape);
        const Run pooledRun{pooledShape, unpack(pooled.values(), pooledShape), {}, {}};
        CHECK_RUN(pooledRun, pooledShape, windows, 0.0f);
    }

    // A residual added to a Relu'd convolution in bf16, where oneDNN's blocked kernel adds it
    // by a binary post-op, and where our Winograd kernel reads and writes bf16 (with AVX-512;
    // 40 channels, so that the last block is part padding): the residual's every form. A 1x1
    // after it keeps the sum in bf16, rounded once: within 2^-7 of the exact values.
    void residualInBf16_data() {
        QTest::addColumn<QByteArray>("form");
        QTest::addColumn<Shape>("shape");
        QTest::addColumn<Kernels>("kernels");
        for (const char* form :
             {"add input", "add own input", "add own input first", "add earlier", "add later"}) {
            QTest::newRow(form) << QByteArray(form) << Shape{1, 16, 7, 9} << Kernels::chosen;
            // Not on the network's input, which stays fp32 where only convolutions read it.
            if (QByteArray(form) != "add input")
                QTest::addRow("winograd: %s", form)
                    << QByteArray(form) << Shape{1, 40, 13, 11} << Kernels::ours;
        }
    }

    void residualInBf16() {
        QFETCH(QByteArray, form);
        QFETCH(Shape, shape);
        QFETCH(Kernels, kernels);
        SKIP_UNLESS_BUILDABLE(Precision::bf16);
        if (kernels == Kernels::ours && WinogradConv::widestBlock() != 16)
            QSKIP("our Winograd kernel takes bf16 with AVX-512 only");
        const std::int64_t channels = shape[1];
        const Floats x = eighths(elements(shape));
        const Floats w = eighths(channels * channels * 9, 3);
        Floats bias;
        for (std::int64_t o = 0; o < channels; ++o)
            bias.push_back(float(o % 3) / 4 - 0.25f);
        Model m;
        const char* source = "x";
        Floats sourceValues = x, residual = x;
        if (form != "add input" && form != "add later") {
            m.node("Relu", {"x"}, "r");
            source = "r";
            sourceValues = residual = relu(x);
        }
        if (form == "add earlier") {
            const Floats mix = mixing(channels, channels);
            m.conv(source, "s", {channels, channels, 1, 1}, mix, {});
            sourceValues = convReference(sourceValues, shape, mix, {}, {1, 1}, {1, 1}, {1, 1},
                                         {0, 0, 0, 0}, shape);
            source = "s";
        }
        m.conv(source, "c", {channels, channels, 3, 3}, w, bias).ints("pads", {1, 1, 1, 1});
        m.node("Relu", {"c"}, "cr");
        Floats expected = relu(convReference(sourceValues, shape, w, bias, {3, 3}, {1, 1}, {1, 1},
                                             {1, 1, 1, 1}, shape));
        m.conv(addResidual(m, form, "cr", residual, expected), "z", {channels, channels, 1, 1},
               identity(channels), {});
        const Run r = run(m.bytes("z"), shape, x, Precision::bf16, 2, kernels);
        if (kernels == Kernels::ours)
            QVERIFY2(r.kernels.contains("winograd"), qPrintable(r.kernels));
        CHECK_RUN(r, shape, expected, 1.0f / 128);
    }

    // One output channel from bf16 activations, the network's last convolution and so fp32
    // out: ours reads bf16 and sums in fp32. Eighths are exact in bf16, so the sums are too.
    void singleOutputInBf16_data() {
        QTest::addColumn<Shape>("input");
        QTest::addColumn<Ints>("pads");
        QTest::addColumn<bool>("withRelu");
        QTest::newRow("64 to 1, 17x13, relu") << Shape{1, 64, 17, 13} << Ints{1, 1, 1, 1} << true;
        QTest::newRow("24 to 1, uneven padding")
            << Shape{1, 24, 30, 21} << Ints{2, 0, 0, 2} << false;
    }

    void singleOutputInBf16() {
        QFETCH(Shape, input);
        QFETCH(Ints, pads);
        QFETCH(bool, withRelu);
        SKIP_UNLESS_BUILDABLE(Precision::bf16);
        const Shape output{1, 1, input[2] + pads[0] + pads[2] - 2,
                           input[3] + pads[1] + pads[3] - 2};
        const Floats x = eighths(elements(input));
        const Floats w = eighths(input[1] * 9, 3);
        Model m;
        m.node("Relu", {"x"}, "r");
        m.conv("r", "c", {1, input[1], 3, 3}, w, {0.25f}).ints("pads", pads);
        Floats expected =
            convReference(relu(x), input, w, {0.25f}, {3, 3}, {1, 1}, {1, 1}, pads, output);
        if (withRelu) {
            m.node("Relu", {"c"}, "cr");
            expected = relu(expected);
        }
        const Run r = run(m.bytes(withRelu ? "cr" : "c"), input, x, Precision::bf16, 2);
        if (WinogradConv::widestBlock())
            QVERIFY2(r.kernels.contains("single_output"), qPrintable(r.kernels));
        CHECK_RUN(r, output, expected, 1e-5f);
    }

    void convByHand_data() {
        QTest::addColumn<float>("bias");
        QTest::addColumn<bool>("withRelu");
        QTest::addColumn<Floats>("expected");
        // x(r, c) = 5r + c on 5x5, a 3x3 kernel of ones, stride 2, dilation 2, pads 2: output
        // (r, c) sums x over rows and columns {2r - 2, 2r, 2r + 2} inside the input; (1, 1) is
        // the sum over rows and columns 0, 2 and 4: 108.
        QTest::newRow("plain") << 0.0f << false << Floats{24, 42, 32, 66, 108, 78, 64, 102, 72};
        // At (0, 0) the rows and columns 0 and 2 lie inside, giving 0 + 2 + 10 + 12 = 24. Adding
        // the bias of -50 makes that -26, which the Relu turns into 0; in the middle 108 - 50 =
        // 58. A Relu applied before the bias would leave -26 in place.
        QTest::newRow("bias and relu") << -50.0f << true << Floats{0, 0, 0, 16, 58, 28, 14, 52, 22};
    }

    void convByHand() {
        QFETCH(float, bias);
        QFETCH(bool, withRelu);
        QFETCH(Floats, expected);
        Model m;
        // The bias is passed as a tensor also when it is zero, so both rows have a convolution
        // with a bias.
        m.conv("x", "c", {1, 1, 3, 3}, Floats(9, 1.0f), {bias})
            .ints("strides", {2, 2})
            .ints("dilations", {2, 2})
            .ints("pads", {2, 2, 2, 2});
        if (withRelu)
            m.node("Relu", {"c"}, "y");
        Floats x(25);
        // Counting up from 0 row by row gives just x(r, c) = 5r + c.
        std::iota(x.begin(), x.end(), 0.0f);
        CHECK_RUN(run(m.bytes(withRelu ? "y" : "c"), {1, 1, 5, 5}, x), (Shape{1, 1, 3, 3}),
                  expected, 1e-6f);
    }

    // What the machine is said to build is what it builds: fp32 everywhere, bf16 where oneDNN
    // has kernels for it, and a network refused for a precision is refused with the reason.
    void capabilityIsWhatBuilds_data() {
        QTest::addColumn<Precision>("precision");
        QTest::newRow("fp32") << Precision::fp32;
        QTest::newRow("bf16") << Precision::bf16;
    }
    void capabilityIsWhatBuilds() {
        QFETCH(Precision, precision);
        qInfo("oneDNN's instruction set: %s", DnnlNetwork::isaName().c_str());
        // Either nothing, or the reason why this precision cannot be built here. For fp32 a reason
        // is a failure, as there is nothing to fall back on.
        const auto reason = DnnlNetwork::unsupported(precision);
        if (precision == Precision::fp32)
            QVERIFY2(!reason, reason->c_str());
        Model m;
        // A convolution, a Relu and a pooling, so that the promise is tried on a small network and
        // not on a single operator.
        m.conv("x", "c", {16, 16, 3, 3}, eighths(16 * 16 * 9), {}).ints("pads", {1, 1, 1, 1});
        m.node("Relu", {"c"}, "r");
        m.node("MaxPool", {"r"}, "y").ints("kernel_shape", {2, 2}).ints("strides", {2, 2});
        const Shape input{1, 16, 8, 8};
        const Run r = run(m.bytes("y"), input, eighths(elements(input)), precision, 2);
        // Both directions are tested: a precision declared unsupported must fail with exactly the
        // reason given beforehand, and one declared supported must build and run. This test
        // therefore doesn't use SKIP_UNLESS_BUILDABLE.
        if (reason)
            QCOMPARE(r.error, QString::fromStdString(*reason));
        else
            QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
    }

    // Asked before it starts, a forward stops before its first step: nothing is written.
    void aStopAskedBeforeTheRunStopsIt() {
        Model m;
        m.node("Relu", {"x"}, "r");
        DnnlNetwork net(NetworkGraph::fromOnnxBytes(m.bytes("r"), {1, 1, 2, 2}), Precision::fp32,
                        1);
        const Floats x{1, -1, 2, -2};
        Floats y(4, std::nanf(""));
        const StopToken stop = StopToken::create();
        // Asked for before run() is called, so the outcome doesn't depend on how fast another
        // thread is.
        stop.requestStop();
        QVERIFY_THROWS_EXCEPTION(Stopped, net.run(x.data(), y.data(), stop));
        // The output was filled with NaN beforehand; a step that had run would have replaced it.
        QVERIFY(std::isnan(y[0]));
        // The same network again without a token: a stopped run must leave it fit for the next
        // one.
        net.run(x.data(), y.data());
        QCOMPARE(y, (Floats{1, 0, 2, 0}));
    }

    // The fold pass, as the layers it leaves: a Relu folds into the convolution before it,
    // an Add into the convolution making a summand, only where nothing else reads the
    // convolution's output, and the sum only after the Relu (a Relu after the sum stays).
    void folds_data() {
        // `form` is the list of operators to add, each reading the one before. `layers` is what
        // should remain, with +relu and +sum on a convolution that has taken over the following
        // operator.
        QTest::addColumn<QByteArray>("form");
        QTest::addColumn<QByteArray>("layers");
        QTest::newRow("conv, relu") << QByteArray("conv relu") << QByteArray("conv+relu");
        QTest::newRow("conv, relu, add")
            << QByteArray("conv relu add") << QByteArray("conv+relu+sum");
        QTest::newRow("conv, add, relu")
            << QByteArray("conv add relu") << QByteArray("conv+sum relu");
        // "add-conv" adds the convolution's own output to that of the Relu. Folding the Relu in
        // would do away with the plain output that the Add still needs, so all three layers must
        // stay.
        QTest::newRow("conv read twice")
            << QByteArray("conv relu add-conv") << QByteArray("conv relu add");
        QTest::newRow("relu of the input") << QByteArray("relu") << QByteArray("relu");
    }

    void folds() {
        QFETCH(QByteArray, form);
        QFETCH(QByteArray, layers);
        Model m;
        // Names grow with the chain: x, x.conv, x.conv.relu and so on. The branch for "add-conv"
        // relies on this when it names "x.conv", so that form has to begin with a convolution.
        std::string last = "x";
        for (const QByteArray& op : form.split(' ')) {
            const std::string out = last + "." + op.toStdString();
            if (op == "conv")
                m.conv(last, out, {2, 2, 1, 1}, {1, 0.5f, -0.5f, 1}, {});
            else if (op == "relu")
                m.node("Relu", {last}, out);
            else if (op == "add")
                m.node("Add", {last, "x"}, out);
            else // the convolution's output once more, so that it is read twice
                m.node("Add", {last, "x.conv"}, out);
            last = out;
        }
        NetworkGraph graph = NetworkGraph::fromOnnxBytes(m.bytes(last), {1, 2, 3, 3});
        // Called directly, without building a network, so that the layers can be looked at as the
        // pass leaves them.
        graph.rewrite();
        QByteArrayList left;
        for (const auto& layer : graph.layers) {
            QByteArray name = layer.kind == NetworkGraph::Kind::conv   ? "conv"
                              : layer.kind == NetworkGraph::Kind::relu ? "relu"
                              : layer.kind == NetworkGraph::Kind::add  ? "add"
                                                                       : "other";
            if (layer.relu)
                name += "+relu";
            // An index of zero or more names the value to be added; a negative one means that the
            // layer has no sum.
            if (layer.residual >= 0)
                name += "+sum";
            left << name;
        }
        QCOMPARE(left.join(' '), layers);
        // Folding removes layers at the end of the chain, but the last one left must still produce
        // the tensor that the model names as its output.
        QCOMPARE(graph.values[std::size_t(graph.layers.back().output)].name, last);
    }

    void refused_data() {
        // Every string in `mentions` must occur in the message, so that a user learns which node
        // is at fault and why, not just that reading failed.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("mentions");
        const auto row = [](const char* name, const std::string& bytes, QStringList mentions) {
            QTest::newRow(name) << QByteArray::fromStdString(bytes) << mentions;
        };
        // The input is 1 x 2 x 8 x 8.
        const auto resize = [](const char* attribute, const std::string& value) {
            // Builds a Resize that differs from an acceptable one in one attribute. The mode is
            // set to linear unless it is itself the attribute under test, as it would otherwise be
            // there twice. For "antialias" the value is not used: the attribute is an integer and
            // set to 1.
            Model m;
            m.integers("sizes", {1, 2, 12, 12});
            auto node = m.node("Resize", {"x", "", "", "sizes"}, "up");
            if (std::string(attribute) != "mode")
                node.text("mode", "linear");
            if (std::string(attribute) == "antialias")
                node.integer(attribute, 1);
            else
                node.text(attribute, value);
            return m.bytes("up");
        };
        {
            Model m;
            m.floats("w", {4, 128}, Floats(512, 0.5f));
            m.node("Gemm", {"x", "w"}, "fc");
            row("an unsupported operator", m.bytes("fc"), {"Gemm", "fc"});
        }
        {
            Model m;
            m.node("FusedConv", {"x"}, "fused");
            m.proto.mutable_graph()->mutable_node(0)->set_domain("com.microsoft");
            row("an operator of another domain", m.bytes("fused"), {"com.microsoft.FusedConv"});
        }
        row("cubic resize", resize("mode", "cubic"), {"Resize", "up", "linear"});
        row("nearest resize", resize("mode", "nearest"), {"Resize", "up", "linear"});
        row("align_corners resize", resize("coordinate_transformation_mode", "align_corners"),
            {"Resize", "up", "align_corners"});
        row("antialiased resize", resize("antialias", ""), {"Resize", "up", "antialias"});
        {
            Model m;
            // The input has 2 channels and the sizes ask for 3; the batch stays at 1.
            m.integers("sizes", {1, 3, 8, 8});
            m.node("Resize", {"x", "", "", "sizes"}, "up").text("mode", "linear");
            row("resize changing the channels", m.bytes("up"), {"Resize", "up", "channels"});
        }
        {
            Model m;
            // The weights fit two groups of one input channel each, so it is the grouping that is
            // refused and not a wrong shape.
            m.conv("x", "c", {2, 1, 3, 3}, Floats(18, 1.0f), {}).integer("group", 2);
            row("grouped conv", m.bytes("c"), {"Conv", "c", "grouped"});
        }
        {
            Model m;
            // Weights for 3 input channels, while x has 2.
            m.conv("x", "c", {2, 3, 3, 3}, Floats(54, 1.0f), {});
            row("conv weights for other channels", m.bytes("c"), {"Conv", "c", "weights"});
        }
        {
            Model m;
            m.node("MaxPool", {"x"}, "pool").ints("kernel_shape", {2, 2}).ints("dilations", {2, 2});
            row("dilated max pool", m.bytes("pool"), {"MaxPool", "pool", "dilated"});
        }
        {
            Model m;
            m.node("MaxPool", {"x"}, "pool")
                .ints("kernel_shape", {2, 2})
                .text("auto_pad", "SAME_UPPER");
            row("max pool with auto_pad", m.bytes("pool"), {"MaxPool", "pool", "auto_pad"});
        }
        {
            Model m;
            // A convolution with one output channel: adding its 1x1x8x8 to the 1x2x8x8 of x would
            // need broadcasting.
            m.conv("x", "c", {1, 2, 1, 1}, {1, 1}, {});
            m.node("Add", {"x", "c"}, "sum");
            row("broadcasting add", m.bytes("sum"), {"Add", "sum", "broadcast"});
        }
        {
            Model m;
            m.floats("bias", {1, 2, 1, 1}, {1, 2});
            m.node("Add", {"x", "bias"}, "sum");
            row("add of a constant", m.bytes("sum"), {"Add", "sum", "constant"});
        }
        {
            Model m;
            // The node that makes "early" is added after the one that reads it; node() keeps that
            // order in the graph.
            m.node("Relu", {"early"}, "r");
            m.node("Relu", {"x"}, "early");
            row("a tensor used before it is made", m.bytes("r"), {"early", "before"});
        }
        {
            // Two tensors of equal shape, so joining them along the height would be valid ONNX: it
            // is the axis that this engine doesn't take.
            Model m;
            m.node("Relu", {"x"}, "r");
            m.node("Sigmoid", {"x"}, "s");
            m.node("Concat", {"r", "s"}, "cat").integer("axis", 2);
            row("concat along the height", m.bytes("cat"), {"Concat", "cat", "channels"});
        }
        {
            Model m;
            m.node("Shape", {"x"}, "shape");
            m.integers("zero", {0});
            m.integers("four", {4});
            m.integers("axis", {0});
            m.integers("step", {2});
            // Every second of the shape's four numbers. The refusal must name the Slice and not
            // the Resize that reads from it.
            m.node("Slice", {"shape", "zero", "four", "axis", "step"}, "every2");
            m.node("Resize", {"x", "", "", "every2"}, "up").text("mode", "linear");
            row("slice with a step", m.bytes("up"), {"Slice", "every2", "step"});
        }
        {
            Model m;
            m.proto.mutable_graph()->add_input()->set_name("z");
            m.node("Add", {"x", "z"}, "sum");
            row("two inputs", m.bytes("sum"), {"one input"});
        }
        {
            Model m(9);
            m.node("Relu", {"x"}, "r");
            row("opset 9", m.bytes("r"), {"opset 9"});
        }
        {
            Model m;
            m.node("MaxPool", {"x"}, "pool").ints("kernel_shape", {2, 2});
            m.node("Relu", {"pool"}, "r");
            // The graph makes up nearly all of the bytes and is stored with its length in front.
            // Cut in half, it is shorter than that length says, and parsing fails.
            std::string bytes = m.bytes("r");
            row("a truncated model", bytes.substr(0, bytes.size() / 2), {"not an ONNX model"});
        }
        row("text", "this is not an ONNX model", {"not an ONNX model"});
        // No bytes at all are a valid protobuf message with nothing set. Parsing succeeds, and the
        // missing graph has to be noticed separately, hence another message than for the text.
        row("nothing", "", {"no graph"});
    }

    void refused() {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, mentions);
        try {
            // The shape is the same for all rows, so their weights and sizes are written for an
            // input of 2 channels and 8x8 pixels. The graph itself is not needed: the refusal must
            // come while reading, before any network is built.
            NetworkGraph::fromOnnxBytes(bytes.toStdString(), {1, 2, 8, 8});
            QFAIL("the model was read");
        } catch (const NetworkError& e) {
            // It has to be a NetworkError. Any other exception, say from an index out of range or
            // from the protobuf library, fails the row below even if its text happened to contain
            // the right words.
            const QString message = QString::fromUtf8(e.what());
            for (const QString& mention : mentions)
                QVERIFY2(message.contains(mention), qPrintable(message));
        } catch (const std::exception& e) {
            QFAIL(qPrintable(QStringLiteral("not a NetworkError: ") + e.what()));
        }
    }
};

PARVEL_TEST_GUILESS_MAIN(NetworkTest)
#include "tst_network.moc"

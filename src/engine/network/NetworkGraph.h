#pragma once

#include "StopToken.h"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// A model that cannot be run as it stands: an operator, attribute or shape we do not support,
// or a file that is not a model. Raised while reading, never while running.
class NetworkError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A convolutional network reduced to the few operations the executor runs. Every tensor is
// 4-dimensional (N, C, H, W) with a static shape; everything an ONNX graph computes from
// shapes alone (Shape, Slice, Constant and Concat chains sizing a Resize) is folded away for
// the input shape given when reading. Layers are in an order where every input is made
// before it is used.
struct NetworkGraph {
    using Shape = std::array<std::int64_t, 4>;

    struct Value {
        std::string name;
        Shape shape{};
        std::int64_t elements() const { return shape[0] * shape[1] * shape[2] * shape[3]; }
    };

    enum class Kind { conv, maxPool, resize, concat, add, relu, sigmoid };

    struct Layer {
        Kind kind = Kind::relu;
        std::string name;
        std::vector<int> inputs; // value indices
        int output = -1;

        // conv and maxPool
        std::array<std::int64_t, 2> kernel{1, 1};
        std::array<std::int64_t, 2> strides{1, 1};
        std::array<std::int64_t, 2> dilations{1, 1};
        std::array<std::int64_t, 2> padBegin{0, 0}; // top, left
        std::array<std::int64_t, 2> padEnd{0, 0};   // bottom, right; for ceil-mode pooling,
                                                    // what the last window reaches past
        // conv only: weights O x I x kH x kW, bias O (empty when the model has none)
        std::vector<float> weights;
        std::vector<float> bias;
        // Folded by the passes: a Relu after the convolution, then the elementwise sum with
        // the value `residual` (the other input of an Add), in that order.
        bool relu = false;
        int residual = -1;
        // Constant operands (indices into `constants`), for layers that take them.
        std::vector<int> constants;
    };

    // A float constant of the model a layer takes as an operand, kept through reading.
    struct Constant {
        std::string name;
        std::vector<std::int64_t> dims;
        std::vector<float> floats;
    };

    // A rewrite of the graph, by name for logs and tests.
    struct Pass {
        const char* name;
        void (*run)(NetworkGraph&);
    };

    std::vector<Value> values;
    std::vector<Layer> layers;
    std::vector<Constant> constants;
    int input = -1;
    int output = -1;

    // Reads an ONNX model (a file, or its serialised bytes) for one input shape.
    // Throws NetworkError naming what is not supported.
    // Throws Stopped once `stop` asks while the file is read.
    static NetworkGraph fromOnnxFile(const std::string& path, const Shape& inputShape,
                                     const StopToken& stop = {});
    static NetworkGraph fromOnnxBytes(const std::string& bytes, const Shape& inputShape);

    // The rewrites, in the order they run: "fold into convolutions" folds each Relu into
    // the convolution before it and each Add into the convolution that makes one of its
    // inputs, where that convolution's output is used by nothing else.
    static const std::vector<Pass>& passes();
    // Runs every pass, in order.
    void rewrite();

    // How many layers read each value, counting a fused residual.
    std::vector<int> readers() const;
    // Multiply-adds of all convolutions, twice (the usual FLOP count).
    double convolutionFlops() const;
};

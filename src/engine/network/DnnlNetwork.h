#pragma once

#include "NetworkGraph.h"
#include "StopToken.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Runs a NetworkGraph on the CPU with oneDNN primitives: one primitive per layer (Relu and
// residual Add folded into the convolutions), one activation layout through the whole network
// chosen by the convolutions, activations packed into one buffer by their lifetimes, and the
// weights held once, in the layout the convolutions want. Everything is planned when it is
// built; run() only executes. One run at a time.
class DnnlNetwork final {
public:
    enum class Precision { fp32, bf16 };
    // The convolution kernels: ours where the rule measured on this kind of processor picks
    // them, oneDNN's alone, or ours wherever they apply (for tests). Ours run only where
    // oneDNN's instruction set is AVX2 (not below it, not AVX-512).
    enum class Kernels { chosen, oneDnn, ours };

    // Throws NetworkError when a layer cannot be built, Stopped, between two layers, once
    // `stop` asks.
    DnnlNetwork(NetworkGraph graph, Precision precision, int threads,
                Kernels kernels = Kernels::chosen, const StopToken& stop = {});
    ~DnnlNetwork();
    DnnlNetwork(const DnnlNetwork&) = delete;
    DnnlNetwork& operator=(const DnnlNetwork&) = delete;

    // input: the graph's input shape, NCHW float; output: its output shape, NCHW float.
    // Throws Stopped, between two steps, once `stop` asks.
    void run(const float* input, float* output, const StopToken& stop = {});

    // run(), timing each step: what it is (kind, shape, kernel), the FLOPs of a convolution's
    // direct sum, seconds. For benchmarks.
    struct StepTime {
        std::string label;
        double flops, seconds;
    };
    std::vector<StepTime> profile(const float* input, float* output);

    const NetworkGraph::Shape& inputShape() const;
    const NetworkGraph::Shape& outputShape() const;
    Precision precision() const;
    int threads() const;
    // Bytes held for weights, for activations and for the primitives' scratch space.
    std::size_t weightBytes() const;
    std::size_t activationBytes() const;
    std::size_t scratchBytes() const;
    // The activation layout and the kernels chosen, for logs and benchmarks.
    std::string describe() const;

    // Whether the processor computes bf16 natively (oneDNN's effective ISA).
    static bool nativeBf16();
    // Why this machine cannot build a network in `precision`, or nothing when it can: asked of
    // oneDNN by building each kind of primitive the executor emits on a small shape, so that
    // what is missing on a lesser instruction set (ONEDNN_MAX_CPU_ISA) shows too.
    static std::optional<std::string> unsupported(Precision precision);
    // oneDNN's instruction set in effect, as its verbose output names it ("avx2").
    static std::string isaName();
    static const char* name(Precision precision);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

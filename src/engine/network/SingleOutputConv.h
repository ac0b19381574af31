#pragma once

#include <cstddef>
#include <vector>

// A convolution to one output channel (the model's last 64 -> 1, 3x3 at 512x512), which
// oneDNN's blocked kernels run at a few GFLOP/s, the 8 lanes of their output block being 7
// of padding. Ours: 8 output pixels at a time, each accumulating its input channels 8 per
// vector over the kernel's taps, reduced at the end; then bias and Relu. Input nChw8c or
// nChw16c (fp32, or bf16 in blocks of 16), output nchw in fp32. AVX2 with FMA
// (WinogradConv::widestBlock() not 0).
class SingleOutputConv final {
public:
    struct Geometry {
        int images = 1, channels = 0;
        int height = 0, width = 0, outHeight = 0, outWidth = 0;
        int padTop = 0, padLeft = 0;
        int kernelHeight = 3, kernelWidth = 3;
        int inBlock = 8;   // or 16
        bool bf16 = false; // the input in bf16, in blocks of 16
    };

    // weights: channels x kernelHeight x kernelWidth.
    SingleOutputConv(const Geometry& geometry, const float* weights, float bias, bool relu);

    void run(const void* src, float* dst) const;
    std::size_t weightBytes() const { return weights_.size() * sizeof(float); }

private:
    Geometry g_;
    std::vector<float> weights_; // [block][ky][kx][8], padded lanes zero
    float bias_;
    bool relu_;
};

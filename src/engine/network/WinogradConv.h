#pragma once

#include <cstddef>
#include <memory>
#include <string>

// A 3x3 convolution, stride 1, undilated, in fp32 by Winograd's F(4x4, 3x3): each 6x6 input
// tile is transformed (B^T d B), the 36 positions are multiplied with weights transformed once
// (G g G^T) as 36 matrix products over the channels, and the products are transformed back to
// a 4x4 output tile (A^T m A) with the bias, Relu and residual sum applied on the way out. A
// quarter of the direct convolution's multiplications, for transforms and some precision.
//
// Activations are nChw8c with AVX2, nChw16c with AVX-512 (channels padded to the block;
// padded lanes read as zero and are written zero). Tiles are worked in groups sized to stay in
// the L2 cache, one group and slice of output channels per task, on the calling OpenMP team.
// Or, where the weights outweigh the tiles (small maps, many channels), the whole map phase by
// phase, so that each weight is read once: all input transforms, then the 36 products, then
// all output transforms. There the weights are kept half transformed (G g), half the memory.
class WinogradConv final {
public:
    enum class Schedule { chosen, tasks, phases };
    struct Geometry {
        int images = 1;
        int channels = 0, outputs = 0;
        int height = 0, width = 0;       // input
        int outHeight = 0, outWidth = 0; // any padding on each side gives these
        int padTop = 0, padLeft = 0;
        int block = 8;                        // 8 or 16 channels, at most widestBlock()
        bool bf16 = false;                    // activations in bf16, with block 16 only
        Schedule schedule = Schedule::chosen; // tests pick one
        // A dilated convolution's phases read in place from its input (PolyphaseConv's split):
        // images are then the phases, `dilation` x `dilation` of each of the source's images,
        // height and width the phases' padded size. A sourceHeight of 0: the input itself.
        struct Phases {
            int dilationY = 1, dilationX = 1;
            int sourceHeight = 0, sourceWidth = 0;
            int firstY = 0, firstX = 0; // the phases' first positions, as PolyphaseConv::Axis
            // The phases' outputs written in place into the source's output too (the phases'
            // merge), of this size, padded so before: outHeight and outWidth are the phases'.
            bool output = false;
            int padY = 0, padX = 0, outHeight = 0, outWidth = 0;
        };
        Phases inPlace{};
        // The output's 2x2, stride 2 max pooling, written beside it: half the output's size,
        // rounded down or up (ceil mode). 0: none.
        int pooledHeight = 0, pooledWidth = 0;
        // Input channels [upsampledFirst, upsampledFirst + upsampled), whole blocks, read as
        // a 2x linear upsampling (half pixel) of another buffer, made as they are read: the
        // upsampling of a concatenation's part that nothing else reads. 0: none.
        int upsampledFirst = 0, upsampled = 0;
    };

    // weights: outputs x channels x 3 x 3; bias: outputs floats, or null for none.
    WinogradConv(const Geometry& geometry, const float* weights, const float* bias, bool relu,
                 int threads);
    ~WinogradConv();
    WinogradConv(const WinogradConv&) = delete;
    WinogradConv& operator=(const WinogradConv&) = delete;

    // dst = relu(conv(src) + bias) + residual, with residual null, or dst itself, or another
    // buffer of dst's shape; every pointer 64-byte aligned. `scratch` holds scratchBytes().
    // The activations are fp32, or bf16 (Geometry::bf16), computed in fp32 either way.
    // `pooled`, of the pooled size, gets the pooling of dst where the geometry has one; `low`
    // holds the upsampled channels at half the input's height and width, where it has them
    // (src's planes for them are not read).
    void run(const void* src, const void* residual, void* dst, void* scratch,
             void* pooled = nullptr, const void* low = nullptr) const;

    // The transformed weights and bias, and the scratch the tasks of `threads` threads need.
    std::size_t weightBytes() const;
    std::size_t scratchBytes() const;
    // Tiles per task, channels per pass, outputs per task and tasks, for logs and benchmarks.
    std::string blocking() const;

    // Whether the chosen schedule is phases, for `channels` to `outputs` over `tiles` 4x4
    // tiles of output.
    static bool runsInPhases(long channels, long outputs, long tiles);

    // The widest block this processor runs: 16 with AVX-512, 8 with AVX2 and FMA, else 0.
    static int widestBlock();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

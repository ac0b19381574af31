#pragma once

// What WinogradConv.cpp hands to its SIMD siblings, WinogradConvAvx2.cpp and
// WinogradConvAvx512.cpp. Those files are compiled for their instruction sets, so this header
// declares plain data and functions only: an inline or template function defined here would be
// compiled there for that instruction set and could be linked into callers that run on any
// processor.
#include <cstddef>

namespace winograd {

constexpr int kPositions = 36; // 6x6 transformed tile

// One convolution's geometry and blocking, planned when the network is built. Channel counts
// are padded to whole blocks; activations are nChw8c (block 8) or nChw16c (block 16).
struct Plan {
    int block; // channels per vector: 8 for AVX2, 16 for AVX-512
    int images;
    int channelBlocks, outputBlocks; // of `block`
    int height, width;               // of the input's planes, where its pixels are read
    int outHeight, outWidth;
    int padTop, padLeft;
    // Steps 1 for the input itself. For the phases of a dilated convolution's input read in
    // place, stepY x stepX phases per image of the input, phase pixel (y, x) at its pixel
    // (phase row + (firstY + y) stepY, phase column + (firstX + x) stepX).
    int stepY, stepX, firstY, firstX;
    // The output's planes, destHeight x destWidth: outHeight x outWidth with steps 1. Else the
    // images are those phases and each writes its pixels in place into its source image's
    // output, phase pixel (y, x) at pixel (outPadY + phase row + (firstY + y) outStepY, ...),
    // nowhere outside it.
    int outStepY, outStepX, outPadY, outPadX, destHeight, destWidth;
    int tilesX, tilesY; // 4x4 output tiles per row and column of an image
    // A 2x2, stride 2 max pooling of the output written beside it (0: none), this size: half
    // the output's, rounded down or up (a last window that covers one row or column).
    int pooledHeight, pooledWidth;
    // Input blocks [upFirst, upFirst + upBlocks) are not read from src but made as they are
    // read: a 2x linear upsampling (half pixel) of Io::low, upBlocks blocks an image of
    // height / 2 x width / 2.
    int upFirst, upBlocks;
    int tilesPerTask;
    int channelsPerChunk; // input channels per pass over a task's tiles, a multiple of block
    int outputsPerTask;   // a multiple of 2 * block, or all of them
    bool relu;
    bool bf16;   // activations in bf16 (AVX-512 only), else fp32; computed in fp32 either way
    bool phased; // the whole map in three phases (runPhase), not in tasks (runTask)
    std::size_t threadFloats; // scratch per thread
    std::size_t sharedFloats; // for phases, the team's scratch, before the threads' own
};

// What a run reads and writes, blocked: fp32, or bf16 where the plan says so. residual may be
// null or dst; pooled and low are used where the plan pools or upsamples.
struct Io {
    const void* src;
    const void* residual;
    void* dst;
    void* pooled;
    const void* low;
};

// Weights in tasks, transformed: for each position, output channels in column blocks of 2 * block
// (the last one `block` wide when the padded count is an odd number of blocks), each column block
// input channel by input channel: [position][column block][channel][2 * block or block].
// Tiles [firstTile, firstTile + tiles) over all images in row-major order, output channels
// [firstOutput, firstOutput + outputs) (multiples of block, firstOutput of 2 * block):
// dst = relu(conv(src) + bias) + residual; pooled, where the plan has it, the max pooling of
// dst.
// Or, phase by phase, items [first, last) of phase 0 (input transforms), 1 (products) or 2
// (output transforms) of phaseItems(): every item of a phase done before the next starts.
// There the weights are G g, the 6x3 first half of each kernel's transform, in the same column
// blocks: [column block][row of 6][channel][3][2 * block or block]; `own` is the thread's
// threadFloats.
// Declared in each instruction set's namespace, with the tiles its micro-kernel takes at once.
namespace avx2 { // block 8
constexpr int kRows = 6;
void runTask(const Plan& plan, const float* weights, const float* bias, const Io& io,
             float* scratch, int firstTile, int tiles, int firstOutput, int outputs);
int phaseItems(const Plan& plan, int phase);
void runPhase(int phase, const Plan& plan, const float* weights, const float* bias, const Io& io,
              float* shared, float* own, int first, int last);
} // namespace avx2
namespace avx512 { // block 16
constexpr int kRows = 12;
void runTask(const Plan& plan, const float* weights, const float* bias, const Io& io,
             float* scratch, int firstTile, int tiles, int firstOutput, int outputs);
int phaseItems(const Plan& plan, int phase);
void runPhase(int phase, const Plan& plan, const float* weights, const float* bias, const Io& io,
              float* shared, float* own, int first, int last);
} // namespace avx512

} // namespace winograd

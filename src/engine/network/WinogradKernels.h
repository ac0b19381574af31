#pragma once

// What WinogradConv.cpp hands to its AVX2 sibling, WinogradConvAvx2.cpp. That file is compiled
// with -mavx2 -mfma, so this header declares plain data and functions only: an inline or
// template function defined here would be compiled there with AVX2 and could be linked into
// callers that run on any processor.
#include <cstddef>

namespace winograd {

constexpr int kBlock = 8;      // channels per vector, as in nChw8c
constexpr int kPositions = 36; // 6x6 transformed tile
constexpr int kWide = 16;      // output channels per micro-kernel column block

// One convolution's geometry and blocking, planned when the network is built. Channel counts
// are padded to whole blocks of 8; activations are nChw8c.
struct Plan {
    int images;
    int channelBlocks, outputBlocks; // of 8
    int height, width;               // input
    int outHeight, outWidth;
    int padTop, padLeft;
    int tilesX, tilesY; // 4x4 output tiles per row and column of an image
    int tilesPerTask;
    int channelsPerChunk; // input channels per pass over a task's tiles, a multiple of 8
    int outputsPerTask;   // a multiple of 16, or all of them
    bool relu;
    std::size_t threadFloats; // scratch per thread
};

// Transformed weights: for each position, output channels in column blocks of 16 (the last
// one 8 when the padded count is an odd number of 8s), each block input channel by input
// channel: [position][block][channel][16 or 8].
// Tiles [firstTile, firstTile + tiles) over all images in row-major order, output channels
// [firstOutput, firstOutput + outputs) (multiples of 8, firstOutput of 16):
// dst = relu(conv(src) + bias) + residual, each of them nChw8c; residual may be null or dst.
void runTask(const Plan& plan, const float* weights, const float* bias, const float* src,
             const float* residual, float* dst, float* scratch, int firstTile, int tiles,
             int firstOutput, int outputs);

} // namespace winograd

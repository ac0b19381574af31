#pragma once

// What SingleOutputConv.cpp hands to its AVX2 sibling (plain data only: see
// WinogradKernels.h for why).
namespace single_output {

struct Rows {
    int inBlock;       // the input's channels per block: 8 or 16
    bool bf16;         // the input in bf16 (blocks of 16), else fp32
    int channelBlocks; // of 8
    int height, width, outHeight, outWidth, padTop, padLeft;
    int kernelHeight, kernelWidth;
    const float* weights; // [block][ky][kx][8]
    float bias;
    bool relu;
};

// Output row `y` of image `image`: src nChw8c or nChw16c, dst one plane per image.
void row(const Rows& p, const void* src, float* dst, int image, int y);

} // namespace single_output

#include "PolyphaseConv.h"

#include "OmpParallel.h"

#include <cstddef>
#include <cstring>

namespace {

// Rounding towards minus infinity, for positions before the input.
int floorDiv(int a, int b) {
    // Plain division truncates towards zero: -3 / 2 gives -1, where this gives -((3 + 1) / 2) =
    // -2. The divisor must be positive.
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

int ceilDiv(int a, int b) {
    return -floorDiv(-a, b);
}

} // namespace

// Output o reads input o - pad + k * d: residue r = (o - pad) mod d, at phase position
// q + k with q = floor((o - pad) / d). The phases share one range of positions, from the
// lowest q any residue needs (r = d - 1) to the highest plus the kernel (r = 0).
PolyphaseConv::Axis::Axis(int size_, int pad_, int dilation_, int kernel_, int outSize_)
    : size(size_)
    , pad(pad_)
    , dilation(dilation_)
    , kernel(kernel_)
    , outSize(outSize_) {
    // With pad 2, dilation 2, kernel 3 and outSize 8, first is ceil(-3 / 2) = -1 and last is
    // floor(5 / 2) = 2, so phaseOut is 4 and phaseSize 6. With other paddings some residues have
    // positions at the ends that match no output pixel; merge never reads those.
    first = ceilDiv(-pad - (dilation - 1), dilation);
    const int last = floorDiv(outSize - 1 - pad, dilation);
    phaseOut = last - first + 1;
    phaseSize = phaseOut + kernel - 1;
}

PolyphaseConv::PolyphaseConv(int images, int channels, int outputs, int inBlock, int outBlock,
                             int phaseBlock, const Axis& y, const Axis& x)
    : images_(images)
    , channels_(channels)
    , outputs_(outputs)
    , inBlock_(inBlock)
    , outBlock_(outBlock)
    , block_(phaseBlock)
    , y_(y)
    , x_(x) {}

int PolyphaseConv::phases() const {
    // Phases are numbered image first, then row residue, then column residue; splitPlane decodes
    // this order and mergePlane rebuilds it, so the two must agree.
    return images_ * y_.dilation * x_.dilation;
}

namespace {

int blocks(int channels, int block) {
    return (channels + block - 1) / block;
}

// Where channel c of pixel (y, x) of an image is in a layout of blocks of `block` channels.
std::size_t offset(int c, int y, int x, int block, int height, int width) {
    return ((std::size_t(c / block) * height + y) * width + x) * block + c % block;
}

} // namespace

void PolyphaseConv::split(const float* src, float* to) const {
    const int planes = phases() * blocks(channels_, block_);
    ompParallel(omp_get_max_threads(), [&](int thread, int threads) {
        int first = 0, last = 0;
        ompShare(planes, thread, threads, first, last);
        for (int plane = first; plane < last; ++plane)
            splitPlane(src, to, plane);
    });
}

void PolyphaseConv::merge(const float* from, const float* residual, float* dst) const {
    const int planes = images_ * blocks(outputs_, outBlock_);
    ompParallel(omp_get_max_threads(), [&](int thread, int threads) {
        int first = 0, last = 0;
        ompShare(planes, thread, threads, first, last);
        for (int plane = first; plane < last; ++plane)
            mergePlane(from, residual, dst, plane);
    });
}

// One block of channels of one phase.
void PolyphaseConv::splitPlane(const float* src, float* to, int plane) const {
    const int inBlocks = blocks(channels_, inBlock_), blocksOut = blocks(channels_, block_);
    const int phase = plane / blocksOut, cb = plane % blocksOut;
    const int n = phase / (y_.dilation * x_.dilation);
    const int ry = phase / x_.dilation % y_.dilation, rx = phase % x_.dilation;
    const float* from = src + std::size_t(n) * inBlocks * inBlock_ * y_.size * x_.size;
    float* out = to + std::size_t(plane) * y_.phaseSize * x_.phaseSize * block_;
    for (int j = 0; j < y_.phaseSize; ++j) {
        const int iy = ry + (y_.first + j) * y_.dilation;
        for (int i = 0; i < x_.phaseSize; ++i, out += block_) {
            const int ix = rx + (x_.first + i) * x_.dilation;
            if (iy < 0 || iy >= y_.size || ix < 0 || ix >= x_.size) {
                std::memset(out, 0, block_ * sizeof(float));
            } else if (inBlock_ == block_) {
                std::memcpy(out, from + offset(cb * block_, iy, ix, block_, y_.size, x_.size),
                            block_ * sizeof(float));
            } else {
                for (int c = 0; c < block_; ++c) {
                    const int channel = cb * block_ + c;
                    out[c] = channel < channels_
                                 ? from[offset(channel, iy, ix, inBlock_, y_.size, x_.size)]
                                 : 0.0f;
                }
            }
        }
    }
}

// One block of the output's channels of one image.
void PolyphaseConv::mergePlane(const float* from, const float* residual, float* dst,
                               int plane) const {
    const int outBlocks = blocks(outputs_, outBlock_), phaseBlocks = blocks(outputs_, block_);
    const int perImage = y_.dilation * x_.dilation;
    const std::size_t phasePlane = std::size_t(y_.phaseOut) * x_.phaseOut * block_;
    const int n = plane / outBlocks, ob = plane % outBlocks;
    std::size_t at = std::size_t(plane) * y_.outSize * x_.outSize * outBlock_;
    for (int oy = 0; oy < y_.outSize; ++oy) {
        const int ay = oy - y_.pad;
        const int qy = floorDiv(ay, y_.dilation), ry = ay - qy * y_.dilation;
        for (int ox = 0; ox < x_.outSize; ++ox, at += outBlock_) {
            const int ax = ox - x_.pad;
            const int qx = floorDiv(ax, x_.dilation), rx = ax - qx * x_.dilation;
            const int phase = n * perImage + ry * x_.dilation + rx;
            const float* pixel =
                from + std::size_t(phase) * phaseBlocks * phasePlane +
                (std::size_t(qy - y_.first) * x_.phaseOut + (qx - x_.first)) * block_;
            if (outBlock_ == block_) {
                // The same blocks both sides: a block is one run of lanes, and its padded lanes
                // come zero from the phases' convolution.
                const float* in = pixel + std::size_t(ob) * phasePlane;
                float* out = dst + at;
                if (residual)
                    for (int c = 0; c < block_; ++c)
                        out[c] = in[c] + residual[at + c];
                else
                    std::memcpy(out, in, std::size_t(block_) * sizeof(float));
                continue;
            }
            for (int c = 0; c < outBlock_; ++c) {
                const int channel = ob * outBlock_ + c;
                const float value =
                    channel < outputs_
                        ? pixel[std::size_t(channel / block_) * phasePlane + channel % block_]
                        : 0.0f;
                dst[at + c] = value + (residual ? residual[at + c] : 0.0f);
            }
        }
    }
}

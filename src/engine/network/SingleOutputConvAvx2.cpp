// The SIMD path of SingleOutputConv; compiled with -mavx2 -mfma, no standard library templates
// (see WinogradKernels.h).
#include "SingleOutputKernels.h"

#include <cstddef>
#include <immintrin.h>

namespace single_output {
namespace {

// The sums of the 8 lanes of each of a[0..7], as one vector.
inline __m256 laneSums(const __m256 a[8]) {
    // hadd works within each 128-bit half: after two rounds h0123 holds the sums of the low halves
    // of a[0..3], then those of their high halves. The permutes bring all low sums and all high
    // sums together, so lane j of the result is the sum of a[j].
    const __m256 h01 = _mm256_hadd_ps(a[0], a[1]), h23 = _mm256_hadd_ps(a[2], a[3]);
    const __m256 h45 = _mm256_hadd_ps(a[4], a[5]), h67 = _mm256_hadd_ps(a[6], a[7]);
    const __m256 h0123 = _mm256_hadd_ps(h01, h23), h4567 = _mm256_hadd_ps(h45, h67);
    return _mm256_add_ps(_mm256_permute2f128_ps(h0123, h4567, 0x20),
                         _mm256_permute2f128_ps(h0123, h4567, 0x31));
}

inline float laneSum(__m256 a) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

// An aligned load: p must be on a 32-byte boundary, so the fp32 input has to start on one.
inline __m256 load(const float* p) {
    return _mm256_load_ps(p);
}

// bf16 is the upper half of an fp32.
inline __m256 load(const unsigned short* p) {
    // Eight bf16 values fill 16 bytes, so a 16-byte boundary is enough here.
    const __m128i h = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}

template <class E> void rowOf(const Rows& p, const E* src, float* dst, int image, int y) {
    // A block of 16 is two of 8 side by side in each pixel.
    const int halves = p.inBlock / 8, step = p.inBlock;
    const std::size_t plane = std::size_t(p.height) * p.width * p.inBlock;
    // An image takes whole blocks of inBlock channels: 3 blocks of 8 in a layout of 16 occupy (3 +
    // 1) / 2 = 2 planes.
    const E* in = src + std::size_t(image) * ((p.channelBlocks + halves - 1) / halves) * plane;
    // In blocks of 16, cb = 3 is plane 1, from lane 8 of each pixel.
    const auto blockAt = [&](int cb) { return in + cb / halves * plane + cb % halves * 8; };
    float* out = dst + (std::size_t(image) * p.outHeight + y) * p.outWidth;
    const int taps = p.kernelHeight * p.kernelWidth;
    int ky0 = 0, ky1 = p.kernelHeight; // the kernel rows inside the input
    // Padding counts as zero, so its rows are left out rather than read: y = 0 with padTop = 1
    // starts at ky0 = 1. If no kernel row is inside, the range is empty and the sum is zero,
    // leaving only the bias.
    while (ky0 < ky1 && y - p.padTop + ky0 < 0)
        ++ky0;
    while (ky1 > ky0 && y - p.padTop + ky1 - 1 >= p.height)
        --ky1;
    for (int x = 0; x < p.outWidth;) {
        const int ix = x - p.padLeft;
        float sums[8];
        int count = 1;
        // The eighth pixel's last tap reads column ix + 7 + kernelWidth - 1, which must be below
        // the width: for width 512 and a kernel of 3, ix may reach 502. Edge pixels go one at a
        // time, so with padLeft = 1 the first group of eight starts at x = 1.
        if (x + 8 <= p.outWidth && ix >= 0 && ix + 7 + p.kernelWidth <= p.width) {
            // Eight pixels whose taps are all inside the row.
            __m256 acc[8];
            for (int j = 0; j < 8; ++j)
                acc[j] = _mm256_setzero_ps();
            for (int cb = 0; cb < p.channelBlocks; ++cb)
                for (int ky = ky0; ky < ky1; ++ky) {
                    const E* r =
                        blockAt(cb) + (std::size_t(y - p.padTop + ky) * p.width + ix) * step;
                    const float* w = p.weights + (std::size_t(cb) * taps + ky * p.kernelWidth) * 8;
                    for (int kx = 0; kx < p.kernelWidth; ++kx) {
                        const __m256 wk = _mm256_loadu_ps(w + kx * 8);
                        // acc[j] belongs to output pixel x + j; one weight vector serves all
                        // eight, each reading its input j pixels further on.
                        for (int j = 0; j < 8; ++j)
                            acc[j] = _mm256_fmadd_ps(load(r + (j + kx) * step), wk, acc[j]);
                    }
                }
            _mm256_storeu_ps(sums, laneSums(acc));
            count = 8;
        } else {
            __m256 acc = _mm256_setzero_ps();
            for (int cb = 0; cb < p.channelBlocks; ++cb)
                for (int ky = ky0; ky < ky1; ++ky)
                    for (int kx = 0; kx < p.kernelWidth; ++kx) {
                        // Taps left or right of the input are skipped, as they would add zero and
                        // their address would fall in another row or outside the buffer.
                        if (ix + kx < 0 || ix + kx >= p.width)
                            continue;
                        const E* r = blockAt(cb) +
                                     (std::size_t(y - p.padTop + ky) * p.width + ix + kx) * step;
                        acc = _mm256_fmadd_ps(
                            load(r),
                            _mm256_loadu_ps(p.weights +
                                            (std::size_t(cb) * taps + ky * p.kernelWidth + kx) * 8),
                            acc);
                    }
            sums[0] = laneSum(acc);
        }
        for (int j = 0; j < count; ++j) {
            const float v = sums[j] + p.bias;
            // The comparison is false for a NaN, so Relu lets it through.
            out[x + j] = p.relu && v < 0.0f ? 0.0f : v;
        }
        x += count;
    }
}

} // namespace

void row(const Rows& p, const void* src, float* dst, int image, int y) {
    if (p.bf16)
        rowOf(p, static_cast<const unsigned short*>(src), dst, image, y);
    else
        rowOf(p, static_cast<const float*>(src), dst, image, y);
}

} // namespace single_output

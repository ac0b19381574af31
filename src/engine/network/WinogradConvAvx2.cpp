// The SIMD path of WinogradConv: the transforms and the products, 8 channels per vector.
// Compiled with -mavx2 -mfma and only called where oneDNN reports AVX2; no standard library
// templates here (see WinogradKernels.h).
#include "WinogradKernels.h"

#include <immintrin.h>

namespace winograd {
namespace {

// Works on plain ints and returns b when the two are equal. The callers use it to cut the last
// chunk, column block, row group or output tile down to what is left.
inline int lesser(int a, int b) {
    return a < b ? a : b;
}

// B^T d for one row or column of 6: F(4x4, 3x3) at the points 0, 1, -1, 2, -2 and infinity.
inline void inputRows(const __m256 d[6], __m256 r[6]) {
    // The rows for 1 and -1, and those for 2 and -2, differ only in the sign of their odd terms,
    // so each pair shares two partial sums and ends in one addition and one subtraction. Six
    // inputs of 1 give t0 = t1 = -3 and t2 = t3 = 0, hence r = 0, -6, 0, 0, 0, 0.
    const __m256 four = _mm256_set1_ps(4.0f), five = _mm256_set1_ps(5.0f),
                 two = _mm256_set1_ps(2.0f);
    const __m256 t0 = _mm256_fnmadd_ps(four, d[2], d[4]); // d4 - 4 d2
    const __m256 t1 = _mm256_fnmadd_ps(four, d[1], d[3]); // d3 - 4 d1
    const __m256 t2 = _mm256_sub_ps(d[4], d[2]);
    const __m256 t3 = _mm256_sub_ps(d[3], d[1]);
    r[0] = _mm256_fmadd_ps(four, d[0], _mm256_fnmadd_ps(five, d[2], d[4]));
    r[1] = _mm256_add_ps(t0, t1);
    r[2] = _mm256_sub_ps(t0, t1);
    r[3] = _mm256_fmadd_ps(two, t3, t2);
    r[4] = _mm256_fnmadd_ps(two, t3, t2);
    r[5] = _mm256_fmadd_ps(four, d[1], _mm256_fnmadd_ps(five, d[3], d[5]));
}

// A^T m for one row or column of 6.
inline void outputRows(const __m256 m[6], __m256 o[4]) {
    // Output k sums each product times its point to the power k, so the even outputs need the pair
    // sums and the odd ones the pair differences. m[3] = 1 alone gives 1, 2, 4, 8. The product at
    // 0 reaches only o[0], and the one at infinity only o[3].
    const __m256 s12 = _mm256_add_ps(m[1], m[2]), d12 = _mm256_sub_ps(m[1], m[2]);
    const __m256 s34 = _mm256_add_ps(m[3], m[4]), d34 = _mm256_sub_ps(m[3], m[4]);
    o[0] = _mm256_add_ps(_mm256_add_ps(m[0], s12), s34);
    o[1] = _mm256_fmadd_ps(_mm256_set1_ps(2.0f), d34, d12);
    o[2] = _mm256_fmadd_ps(_mm256_set1_ps(4.0f), s34, s12);
    o[3] = _mm256_add_ps(_mm256_fmadd_ps(_mm256_set1_ps(8.0f), d34, d12), m[5]);
}

// One 6x6 tile of one channel block: B^T d B to the 36 positions, `stride` floats apart.
// `block` is the block's plane, (y0, x0) the tile's corner, outside the image zero.
template <bool inside>
void inputTile(const Plan& p, const float* block, int y0, int x0, float* v, std::size_t stride) {
    // Holds the tile after the first pass, which transforms along x. The second pass reads it by
    // column, so all six rows must be finished first.
    __m256 rows[36];
    for (int i = 0; i < 6; ++i) {
        const int y = y0 + i;
        __m256 d[6];
        for (int j = 0; j < 6; ++j) {
            const int x = x0 + j;
            // With `inside` true the test is settled at compile time and the loads are
            // unconditional. Otherwise it has to come before the address is formed, because a
            // negative y or x would wrap when converted to size_t.
            if (inside || (y >= 0 && y < p.height && x >= 0 && x < p.width))
                d[j] = _mm256_load_ps(block + (std::size_t(y) * p.width + x) * kBlock);
            else
                d[j] = _mm256_setzero_ps();
        }
        inputRows(d, rows + 6 * i);
    }
    // Position 6 * i + j is row i, column j of the transformed tile, the numbering the weights
    // must share. The aligned store needs v on a 32-byte boundary and a stride that is a multiple
    // of 8 floats, which whole channel blocks give.
    for (int j = 0; j < 6; ++j) {
        __m256 d[6], r[6];
        for (int i = 0; i < 6; ++i)
            d[i] = rows[6 * i + j];
        inputRows(d, r);
        for (int i = 0; i < 6; ++i)
            _mm256_store_ps(v + std::size_t(6 * i + j) * stride, r[i]);
    }
}

// c[R x W] (+)= a[R x K] b[K x W]: a row-major with `lda`, b packed W wide, c with `ldc`.
// R rows of tiles by W output channels in 2R (or R) accumulators, one broadcast a step. The
// accumulators are named: gcc keeps an array of them on the stack.
template <int R, int W>
void product(const float* a, std::size_t lda, const float* b, int k, float* c, std::size_t ldc,
             bool accumulate) {
    // Six rows of two vectors take 12 registers, and w0, w1 and the broadcast take three more, 15
    // of the 16 that AVX2 has. A seventh row would spill.
    static_assert(R >= 1 && R <= 6 && (W == 8 || W == 16));
    constexpr bool two = W == 16;
    __m256 c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51;
    // Zero is the starting sum when nothing is accumulated. The names that a smaller R or W leaves
    // out are set too, but the `if constexpr` in the macros drops their loads, products and
    // stores.
    c00 = c01 = c10 = c11 = c20 = c21 = c30 = c31 = c40 = c41 = c50 = c51 = _mm256_setzero_ps();
#define PARVEL_EACH_ROW(ROW)                                                                       \
    ROW(0, c00, c01)                                                                               \
    ROW(1, c10, c11) ROW(2, c20, c21) ROW(3, c30, c31) ROW(4, c40, c41) ROW(5, c50, c51)
#define PARVEL_LOAD(r, first, second)                                                              \
    if constexpr (R > r) {                                                                         \
        first = _mm256_loadu_ps(c + r * ldc);                                                      \
        if constexpr (two)                                                                         \
            second = _mm256_loadu_ps(c + r * ldc + kBlock);                                        \
    }
// Row r of a is one tile, and its channel i multiplies the W weights that lead from that channel
// to the outputs.
#define PARVEL_FMA(r, first, second)                                                               \
    if constexpr (R > r) {                                                                         \
        const __m256 x = _mm256_broadcast_ss(a + r * lda + i);                                     \
        first = _mm256_fmadd_ps(x, w0, first);                                                     \
        if constexpr (two)                                                                         \
            second = _mm256_fmadd_ps(x, w1, second);                                               \
    }
#define PARVEL_STORE(r, first, second)                                                             \
    if constexpr (R > r) {                                                                         \
        _mm256_storeu_ps(c + r * ldc, first);                                                      \
        if constexpr (two)                                                                         \
            _mm256_storeu_ps(c + r * ldc + kBlock, second);                                        \
    }
    // On a first pass c still holds whatever the scratch had before, so it may be read only when
    // an earlier pass has written it.
    if (accumulate) {
        PARVEL_EACH_ROW(PARVEL_LOAD)
    }
    for (int i = 0; i < k; ++i, b += W) {
        const __m256 w0 = _mm256_load_ps(b);
        // For W = 8 the packed row ends after w0, so a second load would take the next channel's
        // weights or run past the end. w1 then just repeats w0 and goes unused.
        const __m256 w1 = two ? _mm256_load_ps(b + kBlock) : w0;
        PARVEL_EACH_ROW(PARVEL_FMA)
    }
    PARVEL_EACH_ROW(PARVEL_STORE)
#undef PARVEL_STORE
#undef PARVEL_FMA
#undef PARVEL_LOAD
#undef PARVEL_EACH_ROW
}

template <int W>
void productRows(int rows, const float* a, std::size_t lda, const float* b, int k, float* c,
                 std::size_t ldc, bool accumulate) {
    // Turns the run-time row count into the compile-time R. The caller passes 1 to 6, so the
    // default stands for 1.
    switch (rows) {
    case 6:
        return product<6, W>(a, lda, b, k, c, ldc, accumulate);
    case 5:
        return product<5, W>(a, lda, b, k, c, ldc, accumulate);
    case 4:
        return product<4, W>(a, lda, b, k, c, ldc, accumulate);
    case 3:
        return product<3, W>(a, lda, b, k, c, ldc, accumulate);
    case 2:
        return product<2, W>(a, lda, b, k, c, ldc, accumulate);
    default:
        return product<1, W>(a, lda, b, k, c, ldc, accumulate);
    }
}

// A^T m A of one tile and one block of 8 output channels, then bias, Relu and the residual;
// the part of the 4x4 inside the output is stored.
void outputTile(const Plan& p, const float* m, std::size_t stride, __m256 bias, const float* res,
                float* out, int oy0, int ox0) {
    // The first pass shrinks each row of 6 to 4, leaving 6 rows of 4 indexed 4 * i + j. The second
    // shrinks the columns.
    __m256 rows[24];
    for (int i = 0; i < 6; ++i) {
        __m256 d[6];
        for (int j = 0; j < 6; ++j)
            d[j] = _mm256_loadu_ps(m + std::size_t(6 * i + j) * stride);
        outputRows(d, rows + 4 * i);
    }
    // Clips tiles that reach over the bottom or right edge: with outHeight 10, the tile at oy0 = 8
    // stores 2 rows. Columns beyond the width are not even transformed.
    const int height = lesser(4, p.outHeight - oy0), width = lesser(4, p.outWidth - ox0);
    const __m256 zero = _mm256_setzero_ps();
    for (int j = 0; j < width; ++j) {
        __m256 d[6], o[4];
        for (int i = 0; i < 6; ++i)
            d[i] = rows[4 * i + j];
        outputRows(d, o);
        for (int i = 0; i < height; ++i) {
            const std::size_t at = (std::size_t(oy0 + i) * p.outWidth + ox0 + j) * kBlock;
            // The order matters: Relu clamps the convolution with its bias, and the residual is
            // added afterwards, so a negative residual can still make the result negative.
            __m256 y = _mm256_add_ps(o[i], bias);
            if (p.relu)
                y = _mm256_max_ps(y, zero);
            // Each residual vector is read before the same address is written, which is what lets
            // res and out be one buffer.
            if (res)
                y = _mm256_add_ps(y, _mm256_load_ps(res + at));
            _mm256_store_ps(out + at, y);
        }
    }
}

} // namespace

void runTask(const Plan& p, const float* weights, const float* bias, const float* src,
             const float* residual, float* dst, float* scratch, int firstTile, int tiles,
             int firstOutput, int outputs) {
    const int channels = p.channelBlocks * kBlock, allOutputs = p.outputBlocks * kBlock;
    const int imageTiles = p.tilesX * p.tilesY;
    const std::size_t inPlane = std::size_t(p.height) * p.width * kBlock;
    const std::size_t outPlane = std::size_t(p.outHeight) * p.outWidth * kBlock;
    // V: [position][tile][chunk's channels]; M: [position][tile][task's outputs].
    float* v = scratch;
    // M starts behind the largest V a task can have, so a shorter chunk does not move it between
    // passes. `tiles` must not exceed tilesPerTask, or V would run into M.
    float* m = scratch + std::size_t(kPositions) * p.tilesPerTask * p.channelsPerChunk;
    const std::size_t mStride = std::size_t(tiles) * outputs;

    // Each pass overwrites V with the next channels and adds their products to M. With 72 channels
    // and 32 per chunk the passes take 32, 32 and 8. vStride follows the chunk, while mStride
    // stays fixed so that the sums land in the same places.
    for (int c0 = 0; c0 < channels; c0 += p.channelsPerChunk) {
        const int chunk = lesser(p.channelsPerChunk, channels - c0);
        const std::size_t vStride = std::size_t(tiles) * chunk;
        // Block by block, so that the prefetcher follows six rows of one plane at a time.
        for (int c = c0; c < c0 + chunk; c += kBlock)
            for (int t = 0; t < tiles; ++t) {
                // Tiles are numbered through all images. With tilesX = 5 and tilesY = 4, tile 27
                // is tile 7 of image 1, in tile row 1 and column 2, so its input corner is (4 -
                // padTop, 8 - padLeft).
                const int tile = firstTile + t, image = tile / imageTiles,
                          inImage = tile % imageTiles;
                const int y0 = inImage / p.tilesX * 4 - p.padTop,
                          x0 = inImage % p.tilesX * 4 - p.padLeft;
                // Input tiles step by 4 but span 6, so the far edge is tested at + 6.
                const bool inside = y0 >= 0 && x0 >= 0 && y0 + 6 <= p.height && x0 + 6 <= p.width;
                const float* block =
                    src + (std::size_t(image) * p.channelBlocks + c / kBlock) * inPlane;
                float* to = v + std::size_t(t) * chunk + (c - c0);
                if (inside)
                    inputTile<true>(p, block, y0, x0, to, vStride);
                else
                    inputTile<false>(p, block, y0, x0, to, vStride);
            }
        for (int pos = 0; pos < kPositions; ++pos) {
            const float* a = v + pos * vStride;
            const float* u = weights + std::size_t(pos) * channels * allOutputs;
            for (int o = 0; o < outputs; o += kWide) {
                const int width = lesser(kWide, outputs - o);
                // The column blocks before this one are 16 wide and hold 16 * channels floats
                // each, which is why firstOutput must be a multiple of 16. Inside the block, c0
                // skips the channels of earlier passes. With 64 channels, output 32, c0 = 32 and
                // width 16 the offset is 2048 + 512 = 2560.
                const float* b =
                    u + std::size_t(firstOutput + o) * channels + std::size_t(c0) * width;
                float* c = m + pos * mStride + o;
                // Tiles go through in groups of six with a shorter last one: 20 tiles make 6, 6, 6
                // and 2. Only the first chunk, c0 = 0, overwrites M.
                for (int t = 0; t < tiles; t += 6) {
                    const int rows = lesser(6, tiles - t);
                    if (width == kWide)
                        productRows<kWide>(rows, a + std::size_t(t) * chunk, chunk, b, chunk,
                                           c + std::size_t(t) * outputs, outputs, c0 > 0);
                    else
                        productRows<kBlock>(rows, a + std::size_t(t) * chunk, chunk, b, chunk,
                                            c + std::size_t(t) * outputs, outputs, c0 > 0);
                }
            }
        }
    }

    // The way back can start only now, when M holds the sums over all input channels; bias and
    // Relu on a partial sum would give a different result.
    for (int o = 0; o < outputs; o += kBlock)
        for (int t = 0; t < tiles; ++t) {
            const int tile = firstTile + t, image = tile / imageTiles, inImage = tile % imageTiles;
            // The same tile numbering as on the way in, but without the padding, which shifts only
            // the input corner.
            const int oy0 = inImage / p.tilesX * 4, ox0 = inImage % p.tilesX * 4;
            const std::size_t plane =
                (std::size_t(image) * p.outputBlocks + (firstOutput + o) / kBlock) * outPlane;
            outputTile(p, m + std::size_t(t) * outputs + o, mStride,
                       _mm256_loadu_ps(bias + firstOutput + o),
                       residual ? residual + plane : nullptr, dst + plane, oy0, ox0);
        }
}

} // namespace winograd

#pragma once

// The transforms and products of WinogradConv, written once over a vector type: included only
// by the SIMD siblings (WinogradConvAvx2.cpp, WinogradConvAvx512.cpp), each with its own vector
// type and compiled for its instruction set. Everything here has internal linkage, so that no
// copy built for one instruction set can be linked where another was meant. No standard
// library templates here (see WinogradKernels.h).
//
// V provides: T, kLanes, load/loadu/store/storeu, zero, set1, broadcast, add, sub, max,
// fmadd(a, b, c) = a b + c and fnmadd(a, b, c) = c - a b; for activations of another element
// type E than float (bf16), load(const E*) and store(E*, T) too.
#include "WinogradKernels.h"

namespace winograd {
namespace {

inline int lesser(int a, int b) {
    return a < b ? a : b;
}

inline int within(int v, int low, int high) {
    return v < low ? low : v > high ? high : v;
}

// Rounded down, negative numbers too.
inline int floorHalf(int v) {
    return v >= 0 ? v / 2 : -((1 - v) / 2);
}

// A run's buffers (Io) in their element type.
template <class E> struct Buffers {
    const E* src;
    const E* residual;
    E* dst;
    E* pooled;
    const E* low;
};

template <class E> Buffers<E> typed(const Io& io) {
    return {static_cast<const E*>(io.src), static_cast<const E*>(io.residual),
            static_cast<E*>(io.dst), static_cast<E*>(io.pooled), static_cast<const E*>(io.low)};
}

template <class V> struct Task {
    using T = typename V::T;
    static constexpr int kLanes = V::kLanes;
    static constexpr int kWide = 2 * kLanes;

    // B^T d for one row or column of 6: F(4x4, 3x3) at the points 0, 1, -1, 2, -2 and infinity.
    static void inputRows(const T d[6], T r[6]) {
        const T four = V::set1(4.0f), five = V::set1(5.0f), two = V::set1(2.0f);
        const T t0 = V::fnmadd(four, d[2], d[4]); // d4 - 4 d2
        const T t1 = V::fnmadd(four, d[1], d[3]); // d3 - 4 d1
        const T t2 = V::sub(d[4], d[2]);
        const T t3 = V::sub(d[3], d[1]);
        r[0] = V::fmadd(four, d[0], V::fnmadd(five, d[2], d[4]));
        r[1] = V::add(t0, t1);
        r[2] = V::sub(t0, t1);
        r[3] = V::fmadd(two, t3, t2);
        r[4] = V::fnmadd(two, t3, t2);
        r[5] = V::fmadd(four, d[1], V::fnmadd(five, d[3], d[5]));
    }

    // A^T m for one row or column of 6.
    static void outputRows(const T m[6], T o[4]) {
        const T s12 = V::add(m[1], m[2]), d12 = V::sub(m[1], m[2]);
        const T s34 = V::add(m[3], m[4]), d34 = V::sub(m[3], m[4]);
        o[0] = V::add(V::add(m[0], s12), s34);
        o[1] = V::fmadd(V::set1(2.0f), d34, d12);
        o[2] = V::fmadd(V::set1(4.0f), s34, s12);
        o[3] = V::add(V::fmadd(V::set1(8.0f), d34, d12), m[5]);
    }

    // One 6x6 tile of one channel block: B^T d B to the 36 positions, `stride` floats apart.
    // `block` is the block's plane in the source, (y0, x0) the tile's corner there and its
    // pixels p.stepY and p.stepX apart (`stepped`; else next to each other); outside the
    // source zero.
    template <bool inside, bool stepped, class E>
    static void inputTile(const Plan& p, const E* block, int y0, int x0, float* v,
                          std::size_t stride) {
        T rows[36];
        for (int i = 0; i < 6; ++i) {
            const int y = y0 + i * (stepped ? p.stepY : 1);
            T d[6];
            for (int j = 0; j < 6; ++j) {
                const int x = x0 + j * (stepped ? p.stepX : 1);
                if (inside || (y >= 0 && y < p.height && x >= 0 && x < p.width))
                    d[j] = V::load(block + (std::size_t(y) * p.width + x) * kLanes);
                else
                    d[j] = V::zero();
            }
            inputRows(d, rows + 6 * i);
        }
        inputColumns(rows, v, stride);
    }

    // The second half of B^T d B, from B^T d's rows to the 36 positions.
    static void inputColumns(const T rows[36], float* v, std::size_t stride) {
        for (int j = 0; j < 6; ++j) {
            T d[6], r[6];
            for (int i = 0; i < 6; ++i)
                d[i] = rows[6 * i + j];
            inputRows(d, r);
            for (int i = 0; i < 6; ++i)
                V::store(v + std::size_t(6 * i + j) * stride, r[i]);
        }
    }

    // The tile of inputTile, of a 2x linear upsampling of `low` (one block's plane of half
    // the height and width) made as it is read: half pixel, so each pixel is 3/4 of its
    // nearest source pixel and 1/4 of the next nearest, the edge pixels repeated. Five source
    // rows and columns from one below the tile's first cover its six.
    template <class E>
    static void upsampledTile(const Plan& p, const E* low, int y0, int x0, float* v,
                              std::size_t stride) {
        const int lowHeight = p.height / 2, lowWidth = p.width / 2;
        const int by = floorHalf(y0) - 1, bx = floorHalf(x0) - 1;
        const T quarter = V::set1(0.25f);
        const auto mix = [&](T nearest, T next) {
            return V::fmadd(quarter, V::sub(next, nearest), nearest);
        };
        T across[5][6];
        for (int k = 0; k < 5; ++k) {
            const E* row = low + std::size_t(within(by + k, 0, lowHeight - 1)) * lowWidth * kLanes;
            T s[5];
            for (int m = 0; m < 5; ++m)
                s[m] = V::load(row + std::size_t(within(bx + m, 0, lowWidth - 1)) * kLanes);
            for (int j = 0; j < 6; ++j) {
                const int x = x0 + j, m = (x >> 1) - bx;
                across[k][j] =
                    x < 0 || x >= p.width ? V::zero() : mix(s[m], s[x % 2 ? m + 1 : m - 1]);
            }
        }
        T rows[36];
        for (int i = 0; i < 6; ++i) {
            const int y = y0 + i, k = (y >> 1) - by;
            T d[6];
            for (int j = 0; j < 6; ++j)
                d[j] = y < 0 || y >= p.height ? V::zero()
                                              : mix(across[k][j], across[y % 2 ? k + 1 : k - 1][j]);
            inputRows(d, rows + 6 * i);
        }
        inputColumns(rows, v, stride);
    }

    // c[R x W] (+)= a[R x K] b[K x W]: a row-major with `lda`, b packed W wide, c with `ldc`.
    // R rows of tiles by W output channels in 2R (or R) accumulators, one broadcast a step. The
    // accumulators are named: gcc keeps an array of them on the stack.
    template <int R, int W>
    static void product(const float* a, std::size_t lda, const float* b, int k, float* c,
                        std::size_t ldc, bool accumulate) {
        static_assert(R >= 1 && R <= 12 && (W == kLanes || W == kWide));
        constexpr bool two = W == kWide;
        T c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51, c60, c61, c70, c71, c80, c81,
            c90, c91, ca0, ca1, cb0, cb1;
        c00 = c01 = c10 = c11 = c20 = c21 = c30 = c31 = c40 = c41 = c50 = c51 = c60 = c61 = c70 =
            c71 = c80 = c81 = c90 = c91 = ca0 = ca1 = cb0 = cb1 = V::zero();
// clang-format off
#define PARVEL_EACH_ROW(ROW) \
    ROW(0, c00, c01) \
    ROW(1, c10, c11) \
    ROW(2, c20, c21) \
    ROW(3, c30, c31) \
    ROW(4, c40, c41) \
    ROW(5, c50, c51) \
    ROW(6, c60, c61) \
    ROW(7, c70, c71) \
    ROW(8, c80, c81) \
    ROW(9, c90, c91) \
    ROW(10, ca0, ca1) \
    ROW(11, cb0, cb1)
// clang-format on
#define PARVEL_LOAD(r, first, second)                                                              \
    if constexpr (R > r) {                                                                         \
        first = V::loadu(c + r * ldc);                                                             \
        if constexpr (two)                                                                         \
            second = V::loadu(c + r * ldc + kLanes);                                               \
    }
#define PARVEL_FMA(r, first, second)                                                               \
    if constexpr (R > r) {                                                                         \
        const T x = V::broadcast(a + r * lda + i);                                                 \
        first = V::fmadd(x, w0, first);                                                            \
        if constexpr (two)                                                                         \
            second = V::fmadd(x, w1, second);                                                      \
    }
#define PARVEL_STORE(r, first, second)                                                             \
    if constexpr (R > r) {                                                                         \
        V::storeu(c + r * ldc, first);                                                             \
        if constexpr (two)                                                                         \
            V::storeu(c + r * ldc + kLanes, second);                                               \
    }
        if (accumulate) {
            PARVEL_EACH_ROW(PARVEL_LOAD)
        }
        for (int i = 0; i < k; ++i, b += W) {
            const T w0 = V::load(b);
            const T w1 = two ? V::load(b + kLanes) : w0;
            PARVEL_EACH_ROW(PARVEL_FMA)
        }
        PARVEL_EACH_ROW(PARVEL_STORE)
#undef PARVEL_STORE
#undef PARVEL_FMA
#undef PARVEL_LOAD
#undef PARVEL_EACH_ROW
    }

    // Up to `Rows` rows at once, fewer for the last rows of a task.
    template <int W, int Rows>
    static void productRows(int rows, const float* a, std::size_t lda, const float* b, int k,
                            float* c, std::size_t ldc, bool accumulate) {
        if constexpr (Rows > 1) {
            if (rows < Rows)
                return productRows<W, Rows - 1>(rows, a, lda, b, k, c, ldc, accumulate);
        }
        product<Rows, W>(a, lda, b, k, c, ldc, accumulate);
    }

    // The input transform of the tile whose corner is (y0, x0) in `image`, one channel block:
    // in the source itself, or where the images are the phases of a dilated convolution's
    // input (stepY, stepX its dilation), read in place from the source's pixels, one phase's
    // apart.
    template <class E>
    static void transformInput(const Plan& p, const Buffers<E>& io, int image, int block, int y0,
                               int x0, float* to, std::size_t stride) {
        const std::size_t planeSize = std::size_t(p.height) * p.width * kLanes;
        const int perSource = p.stepY * p.stepX;
        if (block >= p.upFirst && block < p.upFirst + p.upBlocks) {
            const std::size_t lowPlane = std::size_t(p.height / 2) * (p.width / 2) * kLanes;
            const E* plane =
                io.low + (std::size_t(image) * p.upBlocks + block - p.upFirst) * lowPlane;
            upsampledTile(p, plane, y0, x0, to, stride);
            return;
        }
        const E* src = io.src;
        if (perSource == 1) {
            const E* plane = src + (std::size_t(image) * p.channelBlocks + block) * planeSize;
            if (y0 >= 0 && x0 >= 0 && y0 + 6 <= p.height && x0 + 6 <= p.width)
                inputTile<true, false>(p, plane, y0, x0, to, stride);
            else
                inputTile<false, false>(p, plane, y0, x0, to, stride);
            return;
        }
        const int source = image / perSource, phase = image % perSource;
        const int sy = phase / p.stepX + (p.firstY + y0) * p.stepY;
        const int sx = phase % p.stepX + (p.firstX + x0) * p.stepX;
        const E* plane = src + (std::size_t(source) * p.channelBlocks + block) * planeSize;
        if (sy >= 0 && sx >= 0 && sy + 5 * p.stepY < p.height && sx + 5 * p.stepX < p.width)
            inputTile<true, true>(p, plane, sy, sx, to, stride);
        else
            inputTile<false, true>(p, plane, sy, sx, to, stride);
    }

    // A^T m A of one tile and one block of output channels of `image`, then bias, Relu and
    // the residual; the part of the 4x4 inside the output is stored, and where the plan pools
    // the maximum of each 2x2 of it, clipped to the output: tiles start on even pixels, so
    // every window of the pooling lies in one tile. Where the images are a dilated
    // convolution's phases written in place, the tile's pixels go to the output's pixels one
    // phase's apart, those outside it nowhere.
    template <class E>
    static void outputTile(const Plan& p, const float* m, std::size_t stride, const Buffers<E>& io,
                           const float* bias, int image, int block, int oy0, int ox0) {
        T rows[24];
        for (int i = 0; i < 6; ++i) {
            T d[6];
            for (int j = 0; j < 6; ++j)
                d[j] = V::loadu(m + std::size_t(6 * i + j) * stride);
            outputRows(d, rows + 4 * i);
        }
        const int perSource = p.outStepY * p.outStepX, phase = image % perSource;
        const std::size_t plane = (std::size_t(image / perSource) * p.outputBlocks + block) *
                                  p.destHeight * p.destWidth * kLanes;
        const int baseY =
            perSource == 1 ? 0 : p.outPadY + phase / p.outStepX + p.firstY * p.outStepY;
        const int baseX =
            perSource == 1 ? 0 : p.outPadX + phase % p.outStepX + p.firstX * p.outStepX;
        const E* res = io.residual ? io.residual + plane : nullptr;
        E* out = io.dst + plane;
        E* pooled = io.pooled ? io.pooled + (std::size_t(image) * p.outputBlocks + block) *
                                                p.pooledHeight * p.pooledWidth * kLanes
                              : nullptr;
        const T shift = V::loadu(bias + block * kLanes);
        const int height = lesser(4, p.outHeight - oy0), width = lesser(4, p.outWidth - ox0);
        const T zero = V::zero();
        T window[2] = {zero, zero};
        for (int j = 0; j < width; ++j) {
            T d[6], o[4];
            for (int i = 0; i < 6; ++i)
                d[i] = rows[4 * i + j];
            outputRows(d, o);
            // Only phases can land outside the output: the tile is clipped to it already.
            const int x = baseX + (ox0 + j) * p.outStepX;
            if (perSource != 1 && (x < 0 || x >= p.destWidth))
                continue;
            for (int i = 0; i < height; ++i) {
                const int y = baseY + (oy0 + i) * p.outStepY;
                if (perSource != 1 && (y < 0 || y >= p.destHeight))
                    continue;
                const std::size_t at = (std::size_t(y) * p.destWidth + x) * kLanes;
                T value = V::add(o[i], shift);
                if (p.relu)
                    value = V::max(value, zero);
                if (res)
                    value = V::add(value, V::load(res + at));
                V::store(out + at, value);
                if (pooled)
                    window[i / 2] =
                        (i % 2 == 0 && j % 2 == 0) ? value : V::max(window[i / 2], value);
            }
            if (pooled && (j % 2 == 1 || j + 1 == width)) {
                const int px = ox0 / 2 + j / 2;
                for (int r = 0; r < (height + 1) / 2; ++r) {
                    const int py = oy0 / 2 + r;
                    if (py < p.pooledHeight && px < p.pooledWidth)
                        V::store(pooled + (std::size_t(py) * p.pooledWidth + px) * kLanes,
                                 window[r]);
                }
            }
        }
    }

    // The whole map in three phases, a barrier between them (runPhase): every tile's input
    // transform, then each position's product over all tiles, then every tile's output
    // transform. Each weight is read once, not once per group of tiles as in run(), which is
    // what small maps with many channels need. The weights are kept half transformed, G g (6x3
    // of each kernel), and finished where they are used, three positions at a time into
    // `own`: all 36 positions of every kernel would be twice the memory, and from the 3x3
    // kernel each position would read three times as much. In `shared`: V as
    // [position][tile][channel], then M as [position][tile][output].
    static int phaseItems(const Plan& p, int phase) {
        const int tiles = p.images * p.tilesX * p.tilesY;
        return phase == 0   ? p.channelBlocks * tiles
               : phase == 1 ? 12 * ((p.outputBlocks * kLanes + kWide - 1) / kWide)
                            : p.outputBlocks * tiles;
    }

    // Positions first .. first + 2 of one row of G g G^T, from that row of G g (`h`:
    // [channel][3][width] for one column block's `width` outputs), into u:
    // [position][channel][width].
    static void transformKernels(const float* h, int channels, int width, int first, float* u) {
        static constexpr float kG[6][3] = {{1.0f / 4, 0, 0},
                                           {-1.0f / 6, -1.0f / 6, -1.0f / 6},
                                           {-1.0f / 6, 1.0f / 6, -1.0f / 6},
                                           {1.0f / 24, 1.0f / 12, 1.0f / 6},
                                           {1.0f / 24, -1.0f / 12, 1.0f / 6},
                                           {0, 0, 1}};
        const std::size_t plane = std::size_t(channels) * width;
        for (int c = 0; c < channels; ++c, h += 3 * width)
            for (int l = 0; l < width; l += kLanes) {
                const T t0 = V::load(h + l), t1 = V::load(h + width + l),
                        t2 = V::load(h + 2 * width + l);
                for (int j = 0; j < 3; ++j) {
                    const float* q = kG[first + j];
                    const T x = V::fmadd(
                        V::set1(q[0]), t0,
                        V::fmadd(V::set1(q[1]), t1, V::fmadd(V::set1(q[2]), t2, V::zero())));
                    V::store(u + j * plane + std::size_t(c) * width + l, x);
                }
            }
    }

    template <int Rows, class E>
    static void runPhase(int phase, const Plan& p, const float* weights, const float* bias,
                         const Buffers<E>& io, float* shared, float* own, int first, int last) {
        const int tiles = p.images * p.tilesX * p.tilesY, imageTiles = p.tilesX * p.tilesY;
        const int channels = p.channelBlocks * kLanes, outputs = p.outputBlocks * kLanes;
        const std::size_t vStride = std::size_t(tiles) * channels;
        const std::size_t mStride = std::size_t(tiles) * outputs;
        float* v = shared;
        float* m = shared + std::size_t(kPositions) * vStride;
        for (int item = first; item < last; ++item) {
            if (phase == 1) {
                // Half a row of positions for one column block.
                const int columns = (outputs + kWide - 1) / kWide;
                const int part = item / columns, o = item % columns * kWide;
                const int row = part / 2, firstColumn = part % 2 * 3;
                const int width = lesser(kWide, outputs - o);
                transformKernels(weights + std::size_t(o) * channels * 18 +
                                     std::size_t(row) * channels * 3 * width,
                                 channels, width, firstColumn, own);
                for (int j = 0; j < 3; ++j) {
                    const int pos = 6 * row + firstColumn + j;
                    const float* a = v + pos * vStride;
                    const float* b = own + std::size_t(j) * channels * width;
                    float* c = m + pos * mStride + o;
                    for (int t = 0; t < tiles; t += Rows) {
                        const int rows = lesser(Rows, tiles - t);
                        if (width == kWide)
                            productRows<kWide, Rows>(rows, a + std::size_t(t) * channels, channels,
                                                     b, channels, c + std::size_t(t) * outputs,
                                                     outputs, false);
                        else
                            productRows<kLanes, Rows>(rows, a + std::size_t(t) * channels, channels,
                                                      b, channels, c + std::size_t(t) * outputs,
                                                      outputs, false);
                    }
                }
                continue;
            }
            const int tile = item % tiles, block = item / tiles;
            const int image = tile / imageTiles, inImage = tile % imageTiles;
            const int oy0 = inImage / p.tilesX * 4, ox0 = inImage % p.tilesX * 4;
            if (phase == 0) {
                transformInput(p, io, image, block, oy0 - p.padTop, ox0 - p.padLeft,
                               v + std::size_t(tile) * channels + std::size_t(block) * kLanes,
                               vStride);
            } else {
                outputTile(p, m + std::size_t(tile) * outputs + std::size_t(block) * kLanes,
                           mStride, io, bias, image, block, oy0, ox0);
            }
        }
    }

    template <int Rows, class E>
    static void run(const Plan& p, const float* weights, const float* bias, const Buffers<E>& io,
                    float* scratch, int firstTile, int tiles, int firstOutput, int outputs) {
        const int channels = p.channelBlocks * kLanes, allOutputs = p.outputBlocks * kLanes;
        const int imageTiles = p.tilesX * p.tilesY;
        // V: [position][tile][chunk's channels]; M: [position][tile][task's outputs].
        float* v = scratch;
        float* m = scratch + std::size_t(kPositions) * p.tilesPerTask * p.channelsPerChunk;
        const std::size_t mStride = std::size_t(tiles) * outputs;

        for (int c0 = 0; c0 < channels; c0 += p.channelsPerChunk) {
            const int chunk = lesser(p.channelsPerChunk, channels - c0);
            const std::size_t vStride = std::size_t(tiles) * chunk;
            // Block by block, so that the prefetcher follows six rows of one plane at a time.
            for (int c = c0; c < c0 + chunk; c += kLanes)
                for (int t = 0; t < tiles; ++t) {
                    const int tile = firstTile + t, image = tile / imageTiles,
                              inImage = tile % imageTiles;
                    transformInput(p, io, image, c / kLanes, inImage / p.tilesX * 4 - p.padTop,
                                   inImage % p.tilesX * 4 - p.padLeft,
                                   v + std::size_t(t) * chunk + (c - c0), vStride);
                }
            for (int pos = 0; pos < kPositions; ++pos) {
                const float* a = v + pos * vStride;
                const float* u = weights + std::size_t(pos) * channels * allOutputs;
                for (int o = 0; o < outputs; o += kWide) {
                    const int width = lesser(kWide, outputs - o);
                    const float* b =
                        u + std::size_t(firstOutput + o) * channels + std::size_t(c0) * width;
                    float* c = m + pos * mStride + o;
                    for (int t = 0; t < tiles; t += Rows) {
                        const int rows = lesser(Rows, tiles - t);
                        if (width == kWide)
                            productRows<kWide, Rows>(rows, a + std::size_t(t) * chunk, chunk, b,
                                                     chunk, c + std::size_t(t) * outputs, outputs,
                                                     c0 > 0);
                        else
                            productRows<kLanes, Rows>(rows, a + std::size_t(t) * chunk, chunk, b,
                                                      chunk, c + std::size_t(t) * outputs, outputs,
                                                      c0 > 0);
                    }
                }
            }
        }

        for (int o = 0; o < outputs; o += kLanes)
            for (int t = 0; t < tiles; ++t) {
                const int tile = firstTile + t, image = tile / imageTiles,
                          inImage = tile % imageTiles;
                outputTile(p, m + std::size_t(t) * outputs + o, mStride, io, bias, image,
                           (firstOutput + o) / kLanes, inImage / p.tilesX * 4,
                           inImage % p.tilesX * 4);
            }
    }
};

} // namespace
} // namespace winograd

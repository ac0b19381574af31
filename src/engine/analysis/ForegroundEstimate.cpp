#include "ForegroundEstimate.h"

#include "AreaResize.h"
#include "ParallelFor.h"
#include "SimdBuilds.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace {

// Weight of a neighbour's F and B: a little everywhere, so that the system is never singular
// and F spreads into the background, more across a change of alpha, where F and B are least
// told apart by the image.
constexpr float kRegularization = 1e-5f;
constexpr float kAlphaGradientWeight = 1.0f;
// Red-black sweeps per level: levels no larger than kSmallSide a side are cheap and set the
// colours every finer level starts from.
constexpr int kSmallSide = 32;
constexpr int kSmallIterations = 10;
constexpr int kIterations = 2;
// Where F is wanted is told in cells of this side first, then in tiles.
constexpr int kCell = 16;

// Floats a pixel: F (three channels, one unused) then B (likewise), 0..255.
constexpr int kStride = 8;
using Colours = cv::Vec<float, kStride>;

struct Level {
    cv::Mat image; // CV_8UC4
    cv::Mat alpha; // CV_32FC1, 0..1
    cv::Mat fb;    // CV_32FC(kStride); written only in the tiles worked
    int tilesX = 0;
    int tilesY = 0;
    std::vector<uchar> worked; // per tile, row by row

    int iterations() const {
        return alpha.cols <= kSmallSide && alpha.rows <= kSmallSide ? kSmallIterations
                                                                    : kIterations;
    }
    // A pixel's F depends on pixels up to one step further per half sweep; one step less
    // than that is already exact.
    int margin() const { return 2 * iterations(); }
    cv::Rect bounds() const { return {0, 0, alpha.cols, alpha.rows}; }
};

cv::Rect tileRect(const Level& level, int index, int tile) {
    const int tx = index % level.tilesX, ty = index / level.tilesX;
    return cv::Rect(tx * tile, ty * tile, tile, tile) & level.bounds();
}

cv::Rect grown(const cv::Rect& r, int by, const cv::Rect& bounds) {
    return cv::Rect(r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by) & bounds;
}

// A row of a half sweep: its alpha, F and B, and those of the rows either side (the edge row
// standing in beyond the window), and its image.
struct SweepRow {
    const float *a, *aUp, *aDown;
    const uchar* pixels;
    float* here;
    const float *up, *down;
};

PARVEL_INLINE SweepRow sweepRow(const cv::Mat& image, const cv::Mat& alpha, cv::Mat& fb, int y) {
    const int above = std::max(y - 1, 0), below = std::min(y + 1, alpha.rows - 1);
    return {alpha.ptr<float>(y), alpha.ptr<float>(above), alpha.ptr<float>(below),
            image.ptr<uchar>(y), fb.ptr<float>(y),        fb.ptr<float>(above),
            fb.ptr<float>(below)};
}

// A pixel's weights for its neighbours' F and B (left, right, up, down), and their sum.
struct Weights {
    float w0, w1, w2, w3, total;
};

PARVEL_INLINE Weights weightsAt(const SweepRow& r, int x, int left, int right) {
    const float a0 = r.a[x];
    const float w0 = kRegularization + kAlphaGradientWeight * std::abs(a0 - r.a[left]);
    const float w1 = kRegularization + kAlphaGradientWeight * std::abs(a0 - r.a[right]);
    const float w2 = kRegularization + kAlphaGradientWeight * std::abs(a0 - r.aUp[x]);
    const float w3 = kRegularization + kAlphaGradientWeight * std::abs(a0 - r.aDown[x]);
    return {w0, w1, w2, w3, w0 + w1 + w2 + w3};
}

// One red-black half sweep over a window of a level: every pixel whose x + y, counted in
// the window, has the parity `colour` is solved from its own equation and its neighbours,
// which all have the other parity. Beyond the window's edge its edge pixels stand in.
void sweepPlain(const cv::Mat& image, const cv::Mat& alpha, cv::Mat& fb, int colour) {
    using cv::v_float32x4;
    const int width = alpha.cols;
    const int height = alpha.rows;
    const v_float32x4 zero = cv::v_setzero_f32(), top = cv::v_setall_f32(255.0f);
    for (int y = 0; y < height; ++y) {
        const SweepRow r = sweepRow(image, alpha, fb, y);
        const uchar* pixels = r.pixels;
        float* here = r.here;
        const float *up = r.up, *down = r.down;
        for (int x = (y + colour) & 1; x < width; x += 2) {
            const int left = std::max(x - 1, 0);
            const int right = std::min(x + 1, width - 1);
            const float a0 = r.a[x];
            const auto [w0, w1, w2, w3, total] = weightsAt(r, x, left, right);
            const float* n[4] = {here + kStride * left, here + kStride * right, up + kStride * x,
                                 down + kStride * x};
            // F in the first four lanes, B in the next four; the fourth of each is unused.
            // (The weights go in as values: clang 14 captures no structured bindings.)
            const float w[4] = {w0, w1, w2, w3};
            const auto weighed = [&n, &w](int half) {
                v_float32x4 sum = cv::v_load(n[0] + half) * cv::v_setall_f32(w[0]);
                sum = cv::v_fma(cv::v_load(n[1] + half), cv::v_setall_f32(w[1]), sum);
                sum = cv::v_fma(cv::v_load(n[2] + half), cv::v_setall_f32(w[2]), sum);
                return cv::v_fma(cv::v_load(n[3] + half), cv::v_setall_f32(w[3]), sum);
            };
            const v_float32x4 sumF = weighed(0), sumB = weighed(4);
            const v_float32x4 i =
                cv::v_cvt_f32(cv::v_reinterpret_as_s32(cv::v_load_expand_q(pixels + 4 * x)));
            float* out = here + kStride * x;
            if (a0 >= 1.0f) {
                // Wholly subject: F is what the image shows; B only carries on.
                cv::v_store(out, i);
                cv::v_store(out + 4, sumB * cv::v_setall_f32(1.0f / total));
            } else if (a0 <= 0.0f) {
                cv::v_store(out, sumF * cv::v_setall_f32(1.0f / total));
                cv::v_store(out + 4, i);
            } else {
                // The 2x2 normal equations of (a F + (1 - a) B - I)^2 plus the
                // neighbour terms; the same matrix for every channel.
                const float a1 = 1.0f - a0;
                const float m00 = a0 * a0 + total;
                const float m01 = a0 * a1;
                const float m11 = a1 * a1 + total;
                const float inverse = 1.0f / (m00 * m11 - m01 * m01);
                const v_float32x4 rf = cv::v_fma(i, cv::v_setall_f32(a0), sumF);
                const v_float32x4 rb = cv::v_fma(i, cv::v_setall_f32(a1), sumB);
                const v_float32x4 f =
                    (rf * cv::v_setall_f32(m11 * inverse) - rb * cv::v_setall_f32(m01 * inverse));
                const v_float32x4 b =
                    (rb * cv::v_setall_f32(m00 * inverse) - rf * cv::v_setall_f32(m01 * inverse));
                cv::v_store(out, cv::v_min(cv::v_max(f, zero), top));
                cv::v_store(out + 4, cv::v_min(cv::v_max(b, zero), top));
            }
        }
    }
}

// sweepPlain() with F and B in one vector of eight: the same operations on each lane, in the
// same order and without fused multiply-adds, so the same values to the bit.
__attribute__((target("avx2"))) void sweepAvx2(const cv::Mat& image, const cv::Mat& alpha,
                                               cv::Mat& fb, int colour) {
    const int width = alpha.cols;
    const int height = alpha.rows;
    const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255.0f);
    for (int y = 0; y < height; ++y) {
        const SweepRow r = sweepRow(image, alpha, fb, y);
        const uchar* pixels = r.pixels;
        float* here = r.here;
        const float *up = r.up, *down = r.down;
        for (int x = (y + colour) & 1; x < width; x += 2) {
            const int left = std::max(x - 1, 0);
            const int right = std::min(x + 1, width - 1);
            const float a0 = r.a[x];
            const auto [w0, w1, w2, w3, total] = weightsAt(r, x, left, right);
            __m256 sum = _mm256_mul_ps(_mm256_loadu_ps(here + kStride * left), _mm256_set1_ps(w0));
            sum = _mm256_add_ps(
                _mm256_mul_ps(_mm256_loadu_ps(here + kStride * right), _mm256_set1_ps(w1)), sum);
            sum = _mm256_add_ps(
                _mm256_mul_ps(_mm256_loadu_ps(up + kStride * x), _mm256_set1_ps(w2)), sum);
            sum = _mm256_add_ps(
                _mm256_mul_ps(_mm256_loadu_ps(down + kStride * x), _mm256_set1_ps(w3)), sum);
            std::int32_t packed;
            std::memcpy(&packed, pixels + 4 * x, 4);
            const __m128 i4 = _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(packed)));
            const __m256 i = _mm256_insertf128_ps(_mm256_castps128_ps256(i4), i4, 1);
            float* out = here + kStride * x;
            if (a0 >= 1.0f || a0 <= 0.0f) {
                // The image on F's side where wholly subject, on B's where wholly not.
                const __m256 carried = _mm256_mul_ps(sum, _mm256_set1_ps(1.0f / total));
                _mm256_storeu_ps(out, a0 >= 1.0f ? _mm256_blend_ps(carried, i, 0x0f)
                                                 : _mm256_blend_ps(carried, i, 0xf0));
            } else {
                const float a1 = 1.0f - a0;
                const float m00 = a0 * a0 + total;
                const float m01 = a0 * a1;
                const float m11 = a1 * a1 + total;
                const float inverse = 1.0f / (m00 * m11 - m01 * m01);
                // rf in the low half, rb in the high one; then each with the other.
                const __m256 r = _mm256_add_ps(
                    _mm256_mul_ps(i, _mm256_setr_ps(a0, a0, a0, a0, a1, a1, a1, a1)), sum);
                const __m256 other = _mm256_permute2f128_ps(r, r, 0x01);
                const float own0 = m11 * inverse, own1 = m00 * inverse, cross = m01 * inverse;
                const __m256 solved =
                    _mm256_sub_ps(_mm256_mul_ps(r, _mm256_setr_ps(own0, own0, own0, own0, own1,
                                                                  own1, own1, own1)),
                                  _mm256_mul_ps(other, _mm256_set1_ps(cross)));
                _mm256_storeu_ps(out, _mm256_min_ps(_mm256_max_ps(solved, zero), top));
            }
        }
    }
}

void sweep(const cv::Mat& image, const cv::Mat& alpha, cv::Mat& fb, int colour, bool plain) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    (avx2 && !plain ? sweepAvx2 : sweepPlain)(image, alpha, fb, colour);
}

// Bilinear as cv::resize's INTER_LINEAR, along one side: pixel centres aligned, the edge
// repeated.
struct LinearTap {
    int i0;
    int i1;
    float w;
};

LinearTap linearTap(int x, int finer, int coarser) {
    const double s = (x + 0.5) * double(coarser) / finer - 0.5;
    int i0 = int(std::floor(s));
    float w = float(s - i0);
    if (i0 < 0) {
        i0 = 0;
        w = 0;
    }
    if (i0 >= coarser - 1) {
        i0 = coarser - 1;
        w = 0;
    }
    return {i0, std::min(i0 + 1, coarser - 1), w};
}

// The coarser level's F and B, scaled up to the finer level, in its window `roi`.
void scaleUp(const cv::Mat& coarse, cv::Size finer, const cv::Rect& roi, cv::Mat& out) {
    std::vector<LinearTap> xs(std::size_t(roi.width));
    for (int x = 0; x < roi.width; ++x)
        xs[std::size_t(x)] = linearTap(roi.x + x, finer.width, coarse.cols);
    for (int y = 0; y < roi.height; ++y) {
        const LinearTap t = linearTap(roi.y + y, finer.height, coarse.rows);
        const float* r0 = coarse.ptr<float>(t.i0);
        const float* r1 = coarse.ptr<float>(t.i1);
        float* to = out.ptr<float>(y);
        const cv::v_float32x4 down = cv::v_setall_f32(t.w);
        for (int x = 0; x < roi.width; ++x) {
            const LinearTap& u = xs[std::size_t(x)];
            const cv::v_float32x4 across = cv::v_setall_f32(u.w);
            for (int half = 0; half < kStride; half += 4) {
                const auto along = [&](const float* row) {
                    const cv::v_float32x4 left = cv::v_load(row + kStride * u.i0 + half);
                    return cv::v_fma(cv::v_load(row + kStride * u.i1 + half) - left, across, left);
                };
                const cv::v_float32x4 above = along(r0);
                cv::v_store(to + kStride * x + half, cv::v_fma(along(r1) - above, down, above));
            }
        }
    }
}

// The coarser level's pixels that scaleUp() reads for the finer level's window.
cv::Rect footprint(const cv::Rect& roi, cv::Size finer, cv::Size coarser) {
    const int x0 = linearTap(roi.x, finer.width, coarser.width).i0;
    const int x1 = linearTap(roi.x + roi.width - 1, finer.width, coarser.width).i1;
    const int y0 = linearTap(roi.y, finer.height, coarser.height).i0;
    const int y1 = linearTap(roi.y + roi.height - 1, finer.height, coarser.height).i1;
    return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// F as 8 bits, kept to what the pixel can show: I = a F + (1 - a) B holds for some B in
// 0..255 only if F lies in [(I - (1 - a) 255) / a, I / a] (I within half a step of its 8
// bits). The smoothness term can pull F out of it where a is near 1, and a pixel that looks
// opaque would then not show the image. The true F lies inside, so this only comes closer.
// Written with the source's own alpha, the three channels at once.
void writeObserved(const float* f, const uchar* observed, float a, uchar* to) {
    using cv::v_float32x4;
    v_float32x4 colour = cv::v_load(f);
    if (a > 0.0f && a < 1.0f) {
        const v_float32x4 i =
            cv::v_cvt_f32(cv::v_reinterpret_as_s32(cv::v_load_expand_q(observed)));
        const v_float32x4 by = cv::v_setall_f32(a);
        const v_float32x4 lowest =
            (i - cv::v_setall_f32(0.5f) - cv::v_setall_f32((1.0f - a) * 255.0f)) / by;
        const v_float32x4 highest = (i + cv::v_setall_f32(0.5f)) / by;
        // F lies in 0..255 and lowest <= highest: std::clamp's value.
        colour = cv::v_min(cv::v_max(colour, lowest), highest);
    }
    // Rounded as saturate_cast rounds: to nearest, ties to even, then into 0..255.
    const cv::v_int32x4 rounded = cv::v_round(colour);
    const cv::v_uint8x16 bytes = cv::v_pack_u(cv::v_pack(rounded, rounded), cv::v_setzero_s16());
    std::uint32_t packed = cv::v_reinterpret_as_u32(bytes).get0();
    packed = (packed & 0x00ffffffu) | (std::uint32_t(observed[3]) << 24);
    std::memcpy(to, &packed, 4);
}

// The sides of level i of n: from 1 x 1 to the full size in steps of equal ratio.
cv::Size levelSize(cv::Size full, int i, int n) {
    if (n == 0 || i == n)
        return full;
    const double t = double(i) / n;
    return {std::max(1, int(std::lround(std::pow(full.width, t)))),
            std::max(1, int(std::lround(std::pow(full.height, t))))};
}

void markTiles(Level& level, const cv::Rect& pixels, int tile) {
    for (int ty = pixels.y / tile; ty <= (pixels.br().y - 1) / tile; ++ty)
        for (int tx = pixels.x / tile; tx <= (pixels.br().x - 1) / tile; ++tx)
            level.worked[std::size_t(ty * level.tilesX + tx)] = 1;
}

void divideIntoTiles(Level& level, int tile) {
    level.tilesX = (level.alpha.cols + tile - 1) / tile;
    level.tilesY = (level.alpha.rows + tile - 1) / tile;
    level.worked.assign(std::size_t(level.tilesX) * level.tilesY, 0);
}

// The lowest and highest mask value of every cell. false when a value lies outside 0..1 or
// is NaN, and then the cells are not to be used.
bool cellRange(const cv::Mat& alpha, cv::Mat& lowest, cv::Mat& highest) {
    using cv::v_float32x4;
    const int cellsX = (alpha.cols + kCell - 1) / kCell;
    const int cellsY = (alpha.rows + kCell - 1) / kCell;
    lowest.create(cellsY, cellsX, CV_32FC1);
    highest.create(cellsY, cellsX, CV_32FC1);
    std::atomic<bool> inRange = true;
    parallelFor(cv::Range(0, cellsY), [&](const cv::Range& range) {
        const v_float32x4 zero = cv::v_setzero_f32(), one = cv::v_setall_f32(1.0f);
        for (int cy = range.start; cy < range.end; ++cy) {
            float* lo = lowest.ptr<float>(cy);
            float* hi = highest.ptr<float>(cy);
            std::fill_n(lo, cellsX, 1.0f);
            std::fill_n(hi, cellsX, 0.0f);
            bool ok = true;
            for (int y = cy * kCell; y < std::min((cy + 1) * kCell, alpha.rows); ++y) {
                const float* a = alpha.ptr<float>(y);
                for (int cx = 0; cx < cellsX; ++cx) {
                    int x = cx * kCell;
                    const int end = std::min(x + kCell, alpha.cols);
                    v_float32x4 l = cv::v_setall_f32(lo[cx]), h = cv::v_setall_f32(hi[cx]);
                    for (; x + 4 <= end; x += 4) {
                        const v_float32x4 v = cv::v_load(a + x);
                        // NaN compares false both ways.
                        ok = ok && cv::v_check_all((v >= zero) & (v <= one));
                        l = cv::v_min(l, v);
                        h = cv::v_max(h, v);
                    }
                    float lowestHere = cv::v_reduce_min(l), highestHere = cv::v_reduce_max(h);
                    for (; x < end; ++x) {
                        ok = ok && a[x] >= 0.0f && a[x] <= 1.0f;
                        lowestHere = std::min(lowestHere, a[x]);
                        highestHere = std::max(highestHere, a[x]);
                    }
                    lo[cx] = lowestHere;
                    hi[cx] = highestHere;
                }
            }
            if (!ok)
                inRange = false;
        }
    });
    return inRange;
}

// The finest level's tiles where F is not simply the image and a blur of `reach` can show
// it: those with a pixel below 1 whose square of `reach` around holds a value above `unseen`.
void markWanted(Level& finest, const cv::Mat& lowest, const cv::Mat& highest, int reach,
                float unseen, int tile) {
    if (reach < 0) {
        std::fill(finest.worked.begin(), finest.worked.end(), 1);
        return;
    }
    const int r = (reach + kCell - 1) / kCell;
    cv::Mat reached; // the highest value within reach of each cell
    cv::dilate(highest, reached, cv::getStructuringElement(cv::MORPH_RECT, {2 * r + 1, 2 * r + 1}));
    for (int cy = 0; cy < lowest.rows; ++cy) {
        for (int cx = 0; cx < lowest.cols; ++cx) {
            if (lowest.at<float>(cy, cx) < 1 && reached.at<float>(cy, cx) > unseen)
                markTiles(finest, cv::Rect(cx * kCell, cy * kCell, kCell, kCell) & finest.bounds(),
                          tile);
        }
    }
}

// The coarser level's tiles that the finer level's worked tiles start from.
void markFootprint(const Level& finer, Level& coarser, int tile) {
    for (int index = 0; index < int(finer.worked.size()); ++index) {
        if (!finer.worked[std::size_t(index)])
            continue;
        const cv::Rect roi = grown(tileRect(finer, index, tile), finer.margin(), finer.bounds());
        markTiles(coarser, footprint(roi, finer.alpha.size(), coarser.alpha.size()), tile);
    }
}

// Works one tile of level i: its window swept from the coarser level's F and B (from
// `start` at the coarsest), then its own pixels kept in the level's F and B or, at the
// finest level, written out as F with the image's alpha.
void workTile(std::vector<Level>& levels, int i, const cv::Rect& inner, const Colours& start,
              bool plain, cv::Mat& scratch, cv::Mat& out) {
    Level& level = levels[std::size_t(i)];
    const bool finest = i + 1 == int(levels.size());
    const cv::Rect roi = grown(inner, level.margin(), level.bounds());
    cv::Mat fb = scratch(cv::Rect(0, 0, roi.width, roi.height));
    if (i == 0) {
        for (int y = 0; y < roi.height; ++y)
            std::fill_n(fb.ptr<Colours>(y), roi.width, start);
    } else {
        scaleUp(levels[std::size_t(i) - 1].fb, level.alpha.size(), roi, fb);
    }
    const cv::Mat roiImage = level.image(roi), roiAlpha = level.alpha(roi);
    for (int k = 0; k < level.iterations(); ++k) {
        sweep(roiImage, roiAlpha, fb, (roi.x + roi.y) & 1, plain);
        sweep(roiImage, roiAlpha, fb, (roi.x + roi.y + 1) & 1, plain);
    }
    const cv::Point at = inner.tl() - roi.tl();
    for (int y = 0; y < inner.height; ++y) {
        const Colours* from = fb.ptr<Colours>(at.y + y) + at.x;
        if (!finest) {
            std::copy_n(from, inner.width, level.fb.ptr<Colours>(inner.y + y) + inner.x);
            continue;
        }
        const float* a = level.alpha.ptr<float>(inner.y + y) + inner.x;
        const uchar* source = level.image.ptr<uchar>(inner.y + y) + 4 * inner.x;
        uchar* to = out.ptr<uchar>(inner.y + y) + 4 * inner.x;
        for (int x = 0; x < inner.width; ++x)
            writeObserved(from[x].val, source + 4 * x, a[x], to + 4 * x);
    }
}

} // namespace

bool estimateForeground(const cv::Mat& image, const cv::Mat& alpha, cv::Mat& out,
                        const ForegroundOptions& options) {
    CV_Assert(image.type() == CV_8UC4 && alpha.type() == CV_32FC1 && !image.empty() &&
              image.size() == alpha.size() && out.type() == CV_8UC4 && out.size() == image.size() &&
              options.tile > 0);
    const auto stopped = [&] { return options.stop && options.stop->load(); };
    const int tile = options.tile;
    const cv::Size full = image.size();
    const int longest = std::max(full.width, full.height);
    const int n = longest > 1 ? int(std::ceil(std::log2(double(longest)))) : 0;

    // Finest first; every level is the area average of the next finer one.
    std::vector<Level> levels(n + 1);
    levels[n].image = image;
    levels[n].alpha = alpha;
    cv::Mat lowest, highest;
    if (!cellRange(alpha, lowest, highest)) {
        // max then min: NaN becomes 0. Into a plane of our own: the caller's is not ours.
        cv::Mat clamped;
        cv::max(alpha, 0.0, clamped);
        cv::min(clamped, 1.0, clamped);
        levels[n].alpha = clamped;
        cellRange(clamped, lowest, highest);
    }
    for (int i = n - 1; i >= 0; --i) {
        const cv::Size size = levelSize(full, i, n);
        levels[i].image.create(size, CV_8UC4);
        levels[i].alpha.create(size, CV_32FC1);
        areaResize(levels[i + 1].image, levels[i].image);
        areaResize(levels[i + 1].alpha, levels[i].alpha);
    }
    for (Level& level : levels)
        divideIntoTiles(level, tile);
    markWanted(levels[n], lowest, highest, options.reach, options.unseen, tile);
    for (int i = n; i > 0; --i)
        markFootprint(levels[i], levels[i - 1], tile);
    if (stopped())
        return false;

    // The coarsest level starts from its own colour, as F and as B.
    const cv::Scalar mean = cv::mean(levels[0].image);
    const float r = float(mean[0]), g = float(mean[1]), b = float(mean[2]);
    const Colours start{r, g, b, 0, r, g, b, 0};
    for (int i = 0; i <= n; ++i) {
        Level& level = levels[i];
        const bool finest = i == n;
        if (!finest)
            level.fb.create(level.alpha.size(), CV_32FC(kStride));
        // At the finest level every tile is written out, worked or not.
        std::vector<int> tiles;
        for (int index = 0; index < int(level.worked.size()); ++index) {
            if (finest || level.worked[std::size_t(index)])
                tiles.push_back(index);
        }
        const int side =
            std::min(tile + 2 * level.margin(), std::max(level.alpha.cols, level.alpha.rows));
        std::atomic<bool> gaveUp = false;
        parallelFor(
            cv::Range(0, int(tiles.size())),
            [&](const cv::Range& range) {
                cv::Mat scratch(side, side, CV_32FC(kStride));
                for (int t = range.start; t < range.end; ++t) {
                    if (stopped()) {
                        gaveUp = true;
                        return;
                    }
                    const int index = tiles[std::size_t(t)];
                    const cv::Rect inner = tileRect(level, index, tile);
                    if (!level.worked[std::size_t(index)]) {
                        for (int y = inner.y; y < inner.br().y; ++y)
                            std::memcpy(out.ptr<uchar>(y, inner.x), image.ptr<uchar>(y, inner.x),
                                        std::size_t(inner.width) * 4);
                        continue;
                    }
                    workTile(levels, i, inner, start, options.plain, scratch, out);
                }
            },
            double(tiles.size()));
        if (gaveUp)
            return false;
        if (i > 0)
            levels[i - 1] = Level(); // done with: the finer levels need the room
    }
    return true;
}

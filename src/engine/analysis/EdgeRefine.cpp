#include "EdgeRefine.h"

#include "ParallelFor.h"
#include "PremultipliedPixels.h"
#include "SimdBuilds.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <iterator>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace {

// Tiles of a fixed size, so that the result does not depend on how many threads share them.
constexpr int kTile = 64;
// Rows per band of the solid interior: large beside its margins, several bands per thread.
constexpr int kBand = 192;
// Per pixel: r g b p, rr rg rb gg gb bb, rp gp bp, and padding to a whole number of vectors.
constexpr int kLanes = 16;
constexpr int kProducts = 13;

// Sums of `width` windows of `taps` pixels, `lanes` floats a pixel, sliding along a row.
template <int lanes>
PARVEL_INLINE void slidingSums(const float* in, int width, int taps, float* out) {
    float sum[lanes] = {};
    for (int k = 0; k < taps; ++k)
        for (int c = 0; c < lanes; ++c)
            sum[c] += in[k * lanes + c];
    for (int c = 0; c < lanes; ++c)
        out[c] = sum[c];
    for (int x = 1; x < width; ++x) {
        const float* enter = in + (x + taps - 1) * lanes;
        const float* leave = in + (x - 1) * lanes;
        for (int c = 0; c < lanes; ++c) {
            sum[c] += enter[c] - leave[c];
            out[x * lanes + c] = sum[c];
        }
    }
}

// A running sum of the last `taps` rows of `floats` floats: the next row is written into
// next(), which drops the one that leaves, and counted by add().
class RowWindow {
public:
    void reset(int taps, int floats) {
        taps_ = taps;
        floats_ = floats;
        rows_ = 0;
        ring_.resize(std::size_t(taps) * std::size_t(floats)); // each row written before read
        sum_.assign(std::size_t(floats), 0.0f);
    }
    PARVEL_INLINE float* next() {
        float* slot = ring_.data() + std::size_t(rows_ % taps_) * std::size_t(floats_);
        float* sum = sum_.data();
        if (rows_ >= taps_)
            for (int i = 0; i < floats_; ++i)
                sum[i] -= slot[i];
        return slot;
    }
    PARVEL_INLINE void add() {
        const float* slot = ring_.data() + std::size_t(rows_ % taps_) * std::size_t(floats_);
        float* sum = sum_.data();
        for (int i = 0; i < floats_; ++i)
            sum[i] += slot[i];
        ++rows_;
    }
    bool full() const { return rows_ >= taps_; }
    const float* sum() const { return sum_.data(); }

private:
    int taps_ = 1, floats_ = 0, rows_ = 0;
    std::vector<float> ring_, sum_;
};

struct TileScratch {
    std::vector<int> columns, prefix;
    std::vector<float> products, fit;
    std::vector<uchar> inBand;
    std::vector<std::uint16_t> hits;
    RowWindow means, fitMeans;
};

// The guide's levels: a premultiplied channel plus the uncovered part in white, 0..510, in 0..1.
// Read from a table, since three divisions a pixel were most of building the products.
const std::array<float, 511>& guideLevels() {
    static const std::array<float, 511> levels = [] {
        std::array<float, 511> table{};
        for (int v = 0; v < 511; ++v)
            table[std::size_t(v)] = float(v) / 255.0f;
        return table;
    }();
    return levels;
}

// The guide at a pixel: the image over white, each channel in 0..1.
struct Guide {
    float r, g, b;
};
PARVEL_INLINE Guide guideAt(const uchar* pixel, const PremultipliedPixels& order,
                            const float* levels) {
    const int white = 255 - pixel[3];
    return {levels[pixel[order.red] + white], levels[pixel[1] + white],
            levels[pixel[order.blue] + white]};
}

// Which pixels of `tile` lie within `reach` of a soft pixel: the band, written into
// scratch.inBand. False when none does.
bool bandOf(const cv::Mat& probability, const cv::Rect& tile, int reach, TileScratch& scratch) {
    const cv::Rect seen =
        cv::Rect(tile.x - reach, tile.y - reach, tile.width + 2 * reach, tile.height + 2 * reach) &
        cv::Rect(0, 0, probability.cols, probability.rows);
    // Per row of `seen`, whether a soft pixel is within reach of each of the tile's columns,
    // counted down the rows: hits[y + 1][x] - hits[y][x] is row y's.
    scratch.prefix.resize(std::size_t(seen.width) + 1);
    scratch.hits.assign(std::size_t(seen.height + 1) * std::size_t(tile.width), 0);
    for (int y = 0; y < seen.height; ++y) {
        const float* p = probability.ptr<float>(seen.y + y) + seen.x;
        int* prefix = scratch.prefix.data(); // soft pixels among the row's first x
        prefix[0] = 0;
        for (int x = 0; x < seen.width; ++x)
            prefix[x + 1] =
                prefix[x] + (p[x] > EdgeRefine::kCertain && p[x] < 1.0f - EdgeRefine::kCertain);
        const std::uint16_t* above = scratch.hits.data() + std::size_t(y) * tile.width;
        std::uint16_t* below = scratch.hits.data() + std::size_t(y + 1) * tile.width;
        for (int x = 0; x < tile.width; ++x) {
            const int at = tile.x + x - seen.x;
            const int from = std::max(0, at - reach), to = std::min(seen.width, at + reach + 1);
            below[x] = std::uint16_t(above[x] + (prefix[to] > prefix[from]));
        }
    }
    bool any = false;
    scratch.inBand.resize(std::size_t(tile.width) * std::size_t(tile.height));
    for (int y = 0; y < tile.height; ++y) {
        const int at = tile.y + y - seen.y;
        const int from = std::max(0, at - reach), to = std::min(seen.height, at + reach + 1);
        const std::uint16_t* top = scratch.hits.data() + std::size_t(from) * tile.width;
        const std::uint16_t* bottom = scratch.hits.data() + std::size_t(to) * tile.width;
        uchar* band = scratch.inBand.data() + std::size_t(y) * tile.width;
        for (int x = 0; x < tile.width; ++x) {
            band[x] = bottom[x] > top[x];
            any |= band[x] != 0;
        }
    }
    return any;
}

// The refined mask over `tile`, written into `out` where the band is. Everything is computed
// over the tile widened by the filter's reach, the image's own pixels mirrored beyond its
// frame, so each tile gives what the whole plane would. Box means slide along the rows and
// down a ring of rows, in two stages: the products' means, then the fit's.
PARVEL_INLINE void refineTileBody(const cv::Mat& probability, const PremultipliedPixels& pixels,
                                  const cv::Rect& tile, int radius, float eps, TileScratch& scratch,
                                  cv::Mat& out) {
    const int reach = 2 * radius, taps = 2 * radius + 1;
    const QImage& image = pixels.image;
    // The products span the tile widened by the reach, the fit by the radius.
    const int productWidth = tile.width + 2 * reach, fitWidth = tile.width + reach;
    scratch.columns.resize(std::size_t(productWidth));
    for (int x = 0; x < productWidth; ++x)
        scratch.columns[std::size_t(x)] =
            cv::borderInterpolate(tile.x - reach + x, image.width(), cv::BORDER_REFLECT);
    scratch.products.assign(std::size_t(productWidth) * kLanes, 0.0f); // the padding stays 0
    scratch.fit.resize(std::size_t(fitWidth) * 4);
    scratch.means.reset(taps, fitWidth * kLanes);
    scratch.fitMeans.reset(taps, tile.width * 4);
    const float norm = 1.0f / float(taps * taps);
    const float* levels = guideLevels().data();

    for (int row = 0; row < tile.height + 2 * reach; ++row) {
        const int y =
            cv::borderInterpolate(tile.y - reach + row, image.height(), cv::BORDER_REFLECT);
        const uchar* line = image.constScanLine(y);
        const float* p = probability.ptr<float>(y);
        float* products = scratch.products.data();
        for (int x = 0; x < productWidth; ++x, products += kLanes) {
            const int column = scratch.columns[std::size_t(x)];
            const Guide i = guideAt(line + 4 * column, pixels, levels);
            const float m = p[column];
            // Stored one by one: a row of them built first and copied stalls on the copy.
            products[0] = i.r;
            products[1] = i.g;
            products[2] = i.b;
            products[3] = m;
            products[4] = i.r * i.r;
            products[5] = i.r * i.g;
            products[6] = i.r * i.b;
            products[7] = i.g * i.g;
            products[8] = i.g * i.b;
            products[9] = i.b * i.b;
            products[10] = i.r * m;
            products[11] = i.g * m;
            products[12] = i.b * m;
        }
        slidingSums<kLanes>(scratch.products.data(), fitWidth, taps, scratch.means.next());
        scratch.means.add();
        if (!scratch.means.full())
            continue;

        // Per window: the colour weights a of the best linear fit p ~ a.I + b, and a.mean(I).
        const float* sums = scratch.means.sum();
        float* f = scratch.fit.data();
        for (int x = 0; x < fitWidth; ++x, sums += kLanes, f += 4) {
            float mean[kProducts];
            for (int c = 0; c < kProducts; ++c)
                mean[c] = sums[c] * norm;
            const float r = mean[0], g = mean[1], bl = mean[2], m = mean[3];
            // Covariance of the colours (regularised) and of each colour with p.
            const float srr = mean[4] - r * r + eps, srg = mean[5] - r * g, srb = mean[6] - r * bl,
                        sgg = mean[7] - g * g + eps, sgb = mean[8] - g * bl,
                        sbb = mean[9] - bl * bl + eps;
            const float cr = mean[10] - r * m, cg = mean[11] - g * m, cb = mean[12] - bl * m;
            // The symmetric inverse by cofactors; positive definite through the regularisation.
            const float irr = sgg * sbb - sgb * sgb, irg = srb * sgb - srg * sbb,
                        irb = srg * sgb - srb * sgg, igg = srr * sbb - srb * srb,
                        igb = srg * srb - srr * sgb, ibb = srr * sgg - srg * srg;
            const float scale = 1.0f / (srr * irr + srg * irg + srb * irb);
            const float ar = (irr * cr + irg * cg + irb * cb) * scale;
            const float ag = (irg * cr + igg * cg + igb * cb) * scale;
            const float ab = (irb * cr + igb * cg + ibb * cb) * scale;
            f[0] = ar;
            f[1] = ag;
            f[2] = ab;
            f[3] = ar * r + ag * g + ab * bl;
        }
        slidingSums<4>(scratch.fit.data(), tile.width, taps, scratch.fitMeans.next());
        scratch.fitMeans.add();
        if (!scratch.fitMeans.full())
            continue;

        const int ty = row - 2 * reach;
        const int yOut = tile.y + ty;
        const uchar* pixel = image.constScanLine(yOut) + 4 * tile.x;
        const float* mask = probability.ptr<float>(yOut) + tile.x;
        const uchar* inBand = scratch.inBand.data() + std::size_t(ty) * tile.width;
        const float* meanFit = scratch.fitMeans.sum();
        float* q = out.ptr<float>(yOut) + tile.x;
        for (int x = 0; x < tile.width; ++x, pixel += 4, meanFit += 4) {
            if (!inBand[x])
                continue;
            const Guide i = guideAt(pixel, pixels, levels);
            // The guided filter less its flat-guide part: p plus what the image's edges add.
            const float ar = meanFit[0] * norm, ag = meanFit[1] * norm, ab = meanFit[2] * norm,
                        offset = meanFit[3] * norm;
            const float detail = ar * i.r + ag * i.g + ab * i.b - offset;
            q[x] = std::clamp(mask[x] + detail, 0.0f, 1.0f);
        }
    }
}

using TileKernel = void (*)(const cv::Mat&, const PremultipliedPixels&, const cv::Rect&, int, float,
                            TileScratch&, cv::Mat&);

__attribute__((target("avx2"))) void refineTileAvx2(const cv::Mat& probability,
                                                    const PremultipliedPixels& pixels,
                                                    const cv::Rect& tile, int radius, float eps,
                                                    TileScratch& scratch, cv::Mat& out) {
    refineTileBody(probability, pixels, tile, radius, eps, scratch, out);
}

void refineTilePlain(const cv::Mat& probability, const PremultipliedPixels& pixels,
                     const cv::Rect& tile, int radius, float eps, TileScratch& scratch,
                     cv::Mat& out) {
    refineTileBody(probability, pixels, tile, radius, eps, scratch, out);
}

std::atomic<bool> plainKernels = false;

void refineTile(const cv::Mat& probability, const PremultipliedPixels& pixels, const cv::Rect& tile,
                int radius, float eps, cv::Mat& out) {
    // Both builds give the same values: no fused multiply-add, and the same order of sums.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    const TileKernel kernel = avx2 && !plainKernels ? refineTileAvx2 : refineTilePlain;
    thread_local TileScratch scratch;
    if (!bandOf(probability, tile, 2 * radius, scratch))
        return;
    // Only as far right and down as the band: sums run from the tile's top left, so every
    // value before where they stop is what the whole tile gives.
    int bottom = 0, right = 0;
    for (int y = 0; y < tile.height; ++y) {
        const uchar* band = scratch.inBand.data() + std::size_t(y) * tile.width;
        const auto last = std::find(std::make_reverse_iterator(band + tile.width),
                                    std::make_reverse_iterator(band), uchar(1));
        if (last.base() == band)
            continue;
        bottom = y + 1;
        right = std::max(right, int(last.base() - band));
    }
    const cv::Rect worked(tile.x, tile.y, right, bottom);
    if (right != tile.width)
        for (int y = 1; y < bottom; ++y)
            std::memmove(scratch.inBand.data() + std::size_t(y) * right,
                         scratch.inBand.data() + std::size_t(y) * tile.width, std::size_t(right));
    // Values below the float range's normal ones flushed to zero, as they cost many times an
    // ordinary operation; they are far below what a mask shows.
    const unsigned int control = _mm_getcsr();
    _mm_setcsr(control | 0x8040);
    kernel(probability, pixels, worked, radius, eps, scratch, out);
    _mm_setcsr(control);
}

} // namespace

namespace EdgeRefine {

int radiusFor(QSize image, QSize grid) {
    double cell = 1.0;
    if (!image.isEmpty() && !grid.isEmpty())
        cell = std::max(
            {cell, double(image.width()) / grid.width(), double(image.height()) / grid.height()});
    return int(std::ceil(2.0 * cell - 1e-9));
}

namespace {

// connectedRaises() on `refined` in place, within `areas`, which must hold every pixel where
// `refined` differs from `probability`. Each area's new values are found from the old ones
// first and written after, so that no area reads what another writes.
void keepConnectedRaises(cv::Mat& refined, const cv::Mat& probability,
                         const std::vector<cv::Rect>& areas, int reach) {
    constexpr float kSubject = EdgeRefine::kSubject;
    const int rows = refined.rows, columns = refined.cols;
    const auto p = [&](int y, int x) { return probability.ptr<float>(y)[x]; };
    const auto q = [&](int y, int x) { return refined.ptr<float>(y)[x]; };
    struct Change {
        int y, x;
        float value;
    };
    std::vector<std::vector<Change>> changes(areas.size());
    parallelFor(cv::Range(0, int(areas.size())), [&](const cv::Range& range) {
        for (int a = range.start; a < range.end; ++a) {
            const cv::Rect& area = areas[std::size_t(a)];
            for (int y = area.y; y < area.y + area.height; ++y) {
                const float* models = probability.ptr<float>(y);
                const float* raises = refined.ptr<float>(y);
                for (int x = area.x; x < area.x + area.width; ++x) {
                    const float raised = raises[x], model = models[x];
                    // A raise the mask does not show at 8 bits is left as it is.
                    if (!(model < kSubject) || !(raised > model + EdgeRefine::kCertain))
                        continue;
                    // Up the probability to the subject, as low as the mask is on the way; no
                    // further once that is no more than the model's own value.
                    float carried = raised;
                    bool reached = false;
                    for (int step = 0, cy = y, cx = x; step < reach && !reached && carried > model;
                         ++step) {
                        int ny = cy, nx = cx;
                        for (int dy = std::max(0, cy - 1); dy <= std::min(rows - 1, cy + 1); ++dy)
                            for (int dx = std::max(0, cx - 1); dx <= std::min(columns - 1, cx + 1);
                                 ++dx)
                                if (p(dy, dx) > p(ny, nx)) {
                                    ny = dy;
                                    nx = dx;
                                }
                        if (ny == cy && nx == cx)
                            break; // a plateau or a crest: no way up
                        carried = std::min(carried, q(ny, nx));
                        reached = p(ny, nx) >= kSubject;
                        cy = ny;
                        cx = nx;
                    }
                    const float kept = std::min(raised, std::max(model, reached ? carried : 0.0f));
                    if (kept != raised)
                        changes[std::size_t(a)].push_back({y, x, kept});
                }
            }
        }
    });
    for (const auto& area : changes)
        for (const Change& change : area)
            refined.ptr<float>(change.y)[change.x] = change.value;
}

// The refined plane, or an empty one when there is nothing to refine; with `connected`, its
// raises kept as far as they reach the subject.
cv::Mat refinedPlane(const Mask& mask, const QImage& image, int radius, double regularisation,
                     bool connected) {
    if (mask.isNull() || image.isNull() || mask.size() != image.size() || radius < 1)
        return {};
    const cv::Mat& probability = mask.plane();
    const int reach = 2 * radius;
    const int across = (probability.cols + kTile - 1) / kTile,
              down = (probability.rows + kTile - 1) / kTile;

    // Where each tile's soft pixels lie, a row of tiles at a time; the copy the result is
    // written into is made on the way.
    cv::Mat out(probability.size(), CV_32FC1);
    const cv::Rect none(0, 0, 0, 0);
    std::vector<cv::Rect> soft(std::size_t(across) * std::size_t(down), none);
    parallelFor(cv::Range(0, down), [&](const cv::Range& tileRows) {
        for (int ty = tileRows.start; ty < tileRows.end; ++ty) {
            cv::Rect* found = soft.data() + std::size_t(ty) * std::size_t(across);
            for (int y = ty * kTile; y < std::min(probability.rows, (ty + 1) * kTile); ++y) {
                const float* p = probability.ptr<float>(y);
                std::copy_n(p, probability.cols, out.ptr<float>(y));
                for (int tx = 0; tx < across; ++tx) {
                    const int begin = tx * kTile, end = std::min(probability.cols, begin + kTile);
                    // Whether the stretch has one first, without a branch a pixel.
                    uchar any = 0;
                    for (int x = begin; x < end; ++x)
                        any |= uchar(p[x] > kCertain) & uchar(p[x] < 1.0f - kCertain);
                    if (!any)
                        continue;
                    int first = begin, last = end - 1;
                    while (!(p[first] > kCertain && p[first] < 1.0f - kCertain))
                        ++first;
                    while (!(p[last] > kCertain && p[last] < 1.0f - kCertain))
                        --last;
                    found[tx] |= cv::Rect(first, y, last - first + 1, 1);
                }
            }
        }
    });
    // A tile is computed when a soft pixel of it or a neighbour may be within reach of it.
    const int near = (reach + kTile - 1) / kTile;
    std::vector<cv::Rect> tiles;
    for (int ty = 0; ty < down; ++ty)
        for (int tx = 0; tx < across; ++tx) {
            const cv::Rect tile = cv::Rect(tx * kTile, ty * kTile, kTile, kTile) &
                                  cv::Rect(0, 0, probability.cols, probability.rows);
            const cv::Rect seen(tile.x - reach, tile.y - reach, tile.width + 2 * reach,
                                tile.height + 2 * reach);
            bool wanted = false;
            for (int y = std::max(0, ty - near); y <= std::min(down - 1, ty + near); ++y)
                for (int x = std::max(0, tx - near); x <= std::min(across - 1, tx + near); ++x)
                    wanted |= !(soft[std::size_t(y) * std::size_t(across) + std::size_t(x)] & seen)
                                   .empty();
            if (wanted)
                tiles.push_back(tile);
        }
    if (tiles.empty())
        return {};

    const PremultipliedPixels pixels(image);
    parallelFor(cv::Range(0, int(tiles.size())), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i)
            refineTile(probability, pixels, tiles[std::size_t(i)], radius, float(regularisation),
                       out);
    });
    // The tiles hold every pixel changed. A raise lies within the filter's reach of a soft
    // pixel, and that within about as much of the subject.
    if (connected)
        keepConnectedRaises(out, probability, tiles, 2 * reach);
    return out;
}

// How far across a pixel d rows away may lie and still be within `reach`, by the 3x3 metric
// of OpenCV's distance transform (0.955 a step along, 1.3693 a diagonal one): widths[d], for
// d from 0 to the last row the reach gets to. Read from the transform itself, around one
// background pixel, so that it is its very metric.
std::vector<int> reachWidths(int reach) {
    const int side = int(std::ceil(reach / 0.9)) + 2;
    cv::Mat probe(side, side, CV_8UC1, cv::Scalar(255)), distance;
    probe.at<uchar>(0, 0) = 0;
    cv::distanceTransform(probe, distance, cv::DIST_L2, cv::DIST_MASK_3, CV_32F);
    std::vector<int> widths;
    for (int d = 0; d < side; ++d) {
        int width = -1;
        while (width + 1 < side && !(distance.at<float>(d, width + 1) > float(reach)))
            ++width;
        if (width < 0)
            break;
        CV_Assert(width + 1 < side);
        widths.push_back(width);
    }
    return widths;
}

struct NarrowLanes {
    using Value = std::uint8_t;
    using Vector = cv::v_uint8x16;
    static Vector all(int v) { return cv::v_setall_u8(Value(v)); }
    static Vector fromMask(const uchar* m) { return cv::v_load(m); }
    static void storeMask(uchar* to, const Vector& v) { cv::v_store(to, v); }
};

struct WideLanes {
    using Value = std::uint16_t;
    using Vector = cv::v_uint16x8;
    static Vector all(int v) { return cv::v_setall_u16(Value(v)); }
    static Vector fromMask(const uchar* m) {
        cv::v_uint16x8 low = cv::v_load_expand(m);
        return low | (low << 8);
    }
    static void storeMask(uchar* to, const Vector& v) { cv::v_pack_store(to, v >> 8); }
};

// Which subject pixels of rows [top, bottom), columns [left, right), have no pixel that is not
// subject within the reach: along each column its distance to the nearest such pixel above or
// below (rows up to `widths.size()` away, outside the image none), then across the row whether
// every column dx away is clear for more than widths[|dx|] rows. False if none is.
template <typename Lanes>
bool interiorOf(const cv::Mat& subject, const cv::Range& span, int top, int bottom, int left,
                int right, const std::vector<int>& widths, cv::Mat& interior) {
    using Value = typename Lanes::Value;
    using Vector = typename Lanes::Vector;
    constexpr int lanes = Vector::nlanes;
    const int cap = int(widths.size()), reach = cap - 1, n = right - left;
    const int padded = (n + lanes - 1) / lanes * lanes;
    // Column distances of the band's rows, each row with `reach` columns either side.
    const int stride = padded + 2 * reach + lanes;
    thread_local std::vector<Value> distances, running;
    thread_local std::vector<uchar> maskRow;
    distances.resize(std::size_t(bottom - top) * std::size_t(stride));
    running.resize(std::size_t(padded));
    maskRow.assign(std::size_t(padded), 0);
    const Vector one = Lanes::all(1), capped = Lanes::all(cap);
    const auto scan = [&](int y, Value* into, bool keepLower) {
        std::copy_n(subject.ptr<uchar>(y) + left, n, maskRow.data());
        for (int x = 0; x < padded; x += lanes) {
            Vector d = cv::v_min(cv::v_load(running.data() + x) + one, capped) &
                       Lanes::fromMask(maskRow.data() + x);
            cv::v_store(running.data() + x, d);
            if (into)
                cv::v_store(into + x, keepLower ? cv::v_min(d, cv::v_load(into + x)) : d);
        }
    };
    const auto rowOf = [&](int y) {
        return distances.data() + std::size_t(y - top) * stride + reach;
    };
    std::fill(running.begin(), running.end(), Value(cap));
    for (int y = span.start; y < bottom; ++y)
        scan(y, y >= top ? rowOf(y) : nullptr, false);
    std::fill(running.begin(), running.end(), Value(cap));
    for (int y = span.end - 1; y >= top; --y)
        scan(y, y < bottom ? rowOf(y) : nullptr, true);

    // Beyond the columns worked: background inside the image, subject outside it.
    const Value besideLeft = left == 0 ? Value(cap) : 0;
    const Value besideRight = right == subject.cols ? Value(cap) : 0;
    bool any = false;
    for (int y = top; y < bottom; ++y) {
        Value* d = rowOf(y);
        std::fill(d - reach, d, besideLeft);
        std::fill(d + n, d + padded + reach + lanes, besideRight);
        for (int x = 0; x < padded; x += lanes) {
            Vector clear = cv::v_load(d + x) > Lanes::all(widths[0]);
            for (int dx = 1; dx <= reach && cv::v_check_any(clear); ++dx) {
                const Vector width = Lanes::all(widths[std::size_t(dx)]);
                clear = clear & (cv::v_load(d + x - dx) > width) & (cv::v_load(d + x + dx) > width);
            }
            any = any || cv::v_check_any(clear);
            Lanes::storeMask(maskRow.data() + x, clear);
        }
        std::copy_n(maskRow.data(), n, interior.ptr<uchar>(y - top));
    }
    return any;
}

// Sets `refined` to 1 where the subject is solid (see solidInterior()); false if nowhere. In
// two passes, so that no band reads what another writes: where the subject is, then how far
// each pixel lies from its edge.
bool solidify(cv::Mat& refined, const cv::Mat& probability, int reach) {
    const int half = std::max(1, reach / 2);
    const cv::Mat window = cv::getStructuringElement(cv::MORPH_RECT, {2 * half + 1, 2 * half + 1});
    const int rows = refined.rows, columns = refined.cols;
    const int bands = (rows + kBand - 1) / kBand;
    cv::Mat subject(refined.size(), CV_8UC1);
    parallelFor(cv::Range(0, bands), [&](const cv::Range& range) {
        thread_local cv::Mat p, highest, lowest;
        for (int band = range.start; band < range.end; ++band) {
            const int top = band * kBand, bottom = std::min(rows, top + kBand);
            const cv::Range span(std::max(0, top - half), std::min(rows, bottom + half));
            const cv::Rect inSpan(0, top - span.start, columns, bottom - top);
            // At 8 bits, where the morphology is fastest; masks are shown at 8 bits anyway.
            probability.rowRange(span).convertTo(p, CV_8U, 255.0);
            // Subject where the model says so and the refinement found no background either;
            // the model's edge is also where its probability still changes across a window: a
            // plateau (0.8 over a cheek) is unsure subject, a ramp (smoke, fur, a wing) is edge.
            cv::dilate(p, highest, window);
            cv::erode(p, lowest, window);
            cv::subtract(highest, lowest, highest);
            cv::Mat out = subject.rowRange(top, bottom);
            cv::bitwise_and(p(inSpan) >= 128, refined.rowRange(top, bottom) >= 0.5f, out);
            out &= highest(inSpan) <= int(kPlateau * 255.0f);
        }
    });
    // Farther than the reach from every pixel that is not subject, as the distance transform's
    // 3x3 metric measures it; outside the image counts as subject.
    const std::vector<int> widths = reachWidths(reach);
    const int cap = int(widths.size()); // a column distance no width needs more of
    std::atomic<bool> anySolid = false;
    parallelFor(cv::Range(0, bands), [&](const cv::Range& range) {
        for (int band = range.start; band < range.end; ++band) {
            const int top = band * kBand, bottom = std::min(rows, top + kBand);
            if (cv::countNonZero(subject.rowRange(top, bottom)) == 0)
                continue;
            const cv::Range span(std::max(0, top - cap), std::min(rows, bottom + cap));
            // Only the columns the span's subject spans: beside them every pixel is background.
            const cv::Rect found = cv::boundingRect(subject.rowRange(span));
            cv::Mat interior(bottom - top, found.width, CV_8UC1);
            const bool any = cap < 255
                                 ? interiorOf<NarrowLanes>(subject, span, top, bottom, found.x,
                                                           found.br().x, widths, interior)
                                 : interiorOf<WideLanes>(subject, span, top, bottom, found.x,
                                                         found.br().x, widths, interior);
            if (!any)
                continue;
            refined(cv::Range(top, bottom), cv::Range(found.x, found.br().x)).setTo(1.0f, interior);
            anySolid = true;
        }
    });
    return anySolid;
}

} // namespace

void usePlainKernels(bool plain) {
    plainKernels = plain;
}

Mask refine(const Mask& mask, const QImage& image, int radius, double regularisation) {
    const cv::Mat plane = refinedPlane(mask, image, radius, regularisation, false);
    return plane.empty() ? mask : Mask(plane);
}

Mask connectedRaises(const Mask& refined, const Mask& probability, int reach) {
    if (refined.isNull() || probability.size() != refined.size())
        return refined;
    cv::Mat out = refined.plane().clone();
    std::vector<cv::Rect> tiles;
    for (int y = 0; y < out.rows; y += kTile)
        for (int x = 0; x < out.cols; x += kTile)
            tiles.push_back(cv::Rect(x, y, kTile, kTile) & cv::Rect(0, 0, out.cols, out.rows));
    keepConnectedRaises(out, probability.plane(), tiles, reach);
    return Mask(out);
}

Mask solidInterior(const Mask& refined, const Mask& probability, int reach) {
    if (refined.isNull() || probability.size() != refined.size() || reach < 1)
        return refined;
    cv::Mat out = refined.plane().clone();
    return solidify(out, probability.plane(), reach) ? Mask(out) : refined;
}

Mask refineSolid(const Mask& probability, const QImage& image, int radius) {
    // The refined plane is this call's own, so its interior is made solid where it is.
    cv::Mat plane = refinedPlane(probability, image, radius, kRegularisation, true);
    if (plane.empty())
        plane = probability.plane().clone();
    if (plane.empty() || radius < 1)
        return probability;
    solidify(plane, probability.plane(), reachOf(radius));
    return Mask(plane);
}

} // namespace EdgeRefine

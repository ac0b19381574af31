#include "MaskFeather.h"

#include "ParallelFor.h"

#include <algorithm>
#include <cmath>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// Coarse cells beyond each edge. Every tap of the outermost cell lies outside the image, so
// repeating the coarse grid's edge agrees with repeating the image's.
constexpr int kPad = 3;
// A narrower coarse Gaussian is not carried faithfully by the grid (errors pass 1/255).
constexpr double kMinCoarseSigma = 1.0;
// Direct kernels reach this many sigmas each way; the tail beyond holds 2.3e-4 of the weight.
constexpr double kKernelReach = 3.5;
// The coarse grid takes over well before sigma reaches 3 (see chooseFactor).
constexpr int kMaxDirectRadius = 16;
constexpr int kRowsPerStripe = 16;

double cubicBSpline(double x) {
    x = std::abs(x);
    if (x < 1)
        return (4 - 6 * x * x + 3 * x * x * x) / 6;
    if (x < 2)
        return (2 - x) * (2 - x) * (2 - x) / 6;
    return 0;
}

// B-spline weights of the four coarse samples i0 - 1 .. i0 + 2 at coarse coordinate i0 + t.
void splineWeights(double t, float* w) {
    const double s = 1 - t;
    w[0] = float(s * s * s / 6);
    w[1] = float((3 * t * t * t - 6 * t * t + 4) / 6);
    w[2] = float((-3 * t * t * t + 3 * t * t + 3 * t + 1) / 6);
    w[3] = float(t * t * t / 6);
}

// The coarse coordinate of pixel centre p: coarse sample i is centred on pixel
// (i - kPad + 0.5) * k - 0.5.
double coarseCoordinate(int p, int k) {
    return (p + 0.5) / k - 0.5 + kPad;
}

// out[x] = sum over i < count of w[i] * src[i][x]. Every blur, decimation and reconstruction
// step below comes down to this: eight floats at a time, all terms summed in registers.
void weightedSum(const float* const* src, const float* w, int count, int n, float* out) {
    int x = 0;
#if CV_SIMD128
    for (; x + 8 <= n; x += 8) {
        cv::v_float32x4 a = cv::v_setzero_f32(), b = cv::v_setzero_f32();
        for (int i = 0; i < count; ++i) {
            const cv::v_float32x4 wi = cv::v_setall_f32(w[i]);
            a = cv::v_fma(cv::v_load(src[i] + x), wi, a);
            b = cv::v_fma(cv::v_load(src[i] + x + 4), wi, b);
        }
        cv::v_store(out + x, a);
        cv::v_store(out + x + 4, b);
    }
#endif
    for (; x < n; ++x) {
        float sum = 0;
        for (int i = 0; i < count; ++i)
            sum += w[i] * src[i][x];
        out[x] = sum;
    }
}

// Decimation by k with a cubic B-spline stretched k times (4 k pixels wide): coarse sample i weighs
// pixel tapStart(i) + j by taps[j], pixels beyond the edge repeating the edge pixel.
struct Decimation {
    int k;
    int first = 0;
    std::vector<float> taps;
    double variance = 0;

    explicit Decimation(int factor)
        : k(factor) {
        const double centre = (k - 1) / 2.0;
        first = int(std::floor(centre - 2.0 * k)) + 1;
        const int last = int(std::ceil(centre + 2.0 * k)) - 1;
        std::vector<double> w;
        double sum = 0;
        for (int x = first; x <= last; ++x)
            sum += w.emplace_back(cubicBSpline((x - centre) / k));
        for (std::size_t j = 0; j < w.size(); ++j) {
            const double d = first + double(j) - centre;
            variance += w[j] / sum * d * d;
            taps.push_back(float(w[j] / sum));
        }
    }

    int tapStart(int i) const { return (i - kPad) * k + first; }

    // Samples along a side of n pixels: up to one wholly beyond the far edge, and enough
    // for the reconstruction of the last pixel.
    int samples(int n) const {
        int count = kPad + 1;
        while (tapStart(count - 1) < n - 1)
            ++count;
        return std::max(count, int(std::floor(coarseCoordinate(n - 1, k))) + 3);
    }

    // The coarse Gaussian that, between decimation and reconstruction (variance k^2 / 3),
    // makes up sigma; in coarse units, NaN when sigma is too small for this k.
    double coarseSigma(double sigma) const {
        return std::sqrt((sigma * sigma - variance - k * k / 3.0) / (double(k) * k));
    }
};

// The widest spacing that keeps the coarse Gaussian at kMinCoarseSigma, or 1 for none. The
// variances add up to about k^2 (2/3 + coarse sigma^2), which bounds the search.
int chooseFactor(double sigma, int longest) {
    int k = int(sigma / std::sqrt(2.0 / 3.0 + kMinCoarseSigma * kMinCoarseSigma)) + 1;
    k = std::min(k, std::max(longest, 2));
    for (; k >= 2; --k) {
        if (Decimation(k).coarseSigma(sigma) >= kMinCoarseSigma)
            return k;
    }
    return 1;
}

// Spare planes of this thread. While the slider moves, composites of one image follow each
// other many times a second; fresh pages would cost more than the blur itself.
std::vector<cv::Mat>& sparePlanes() {
    thread_local std::vector<cv::Mat> spare;
    return spare;
}

constexpr std::size_t kSparePlanes = 3;

} // namespace

int MaskFeather::reach(double sigma) {
    return int(std::ceil(kKernelReach * sigma));
}

MaskFeather::~MaskFeather() {
    std::vector<cv::Mat>& spare = sparePlanes();
    for (cv::Mat& buffer : loans_)
        spare.push_back(std::move(buffer));
    if (spare.size() > kSparePlanes) {
        std::sort(spare.begin(), spare.end(),
                  [](const cv::Mat& a, const cv::Mat& b) { return a.total() > b.total(); });
        spare.resize(kSparePlanes);
    }
}

cv::Mat MaskFeather::takePlane(int rows, int cols) {
    const std::size_t size = std::size_t(rows) * std::size_t(cols);
    std::vector<cv::Mat>& spare = sparePlanes();
    // The smallest spare that is large enough.
    auto best = spare.end();
    for (auto it = spare.begin(); it != spare.end(); ++it) {
        if (it->total() >= size && (best == spare.end() || it->total() < best->total()))
            best = it;
    }
    cv::Mat buffer;
    if (best != spare.end()) {
        buffer = std::move(*best);
        spare.erase(best);
    } else {
        buffer.create(1, int(size), CV_32FC1);
    }
    loans_.push_back(buffer);
    return buffer.colRange(0, int(size)).reshape(1, rows);
}

MaskFeather::MaskFeather(const cv::Mat& plane, double sigma)
    : width_(plane.cols)
    , height_(plane.rows) {
    CV_Assert(plane.type() == CV_32FC1 && !plane.empty() && sigma > 0);
    k_ = chooseFactor(sigma, std::max(width_, height_));
    if (k_ > 1) {
        buildCoarse(plane, sigma);
        return;
    }
    plane_ = plane;
    const int radius = std::max(1, int(std::ceil(kKernelReach * sigma)));
    CV_Assert(radius <= kMaxDirectRadius);
    const cv::Mat g = cv::getGaussianKernel(2 * radius + 1, sigma, CV_32F);
    kernel_.assign(g.ptr<float>(), g.ptr<float>() + g.rows);
}

void MaskFeather::buildCoarse(const cv::Mat& plane, double sigma) {
    const Decimation d(k_);
    const int k = k_;
    const int taps = int(d.taps.size());
    const int coarseW = d.samples(width_);
    const int coarseH = d.samples(height_);
    const auto stripes = [](int rows) {
        return double((rows + kRowsPerStripe - 1) / kRowsPerStripe);
    };

    // Down the columns first: one full-width row per coarse row. Taps that land on the same
    // edge row are merged.
    cv::Mat wide = takePlane(coarseH, width_);
    parallelFor(
        cv::Range(0, coarseH),
        [&](const cv::Range& range) {
            std::vector<const float*> rows;
            std::vector<float> weights;
            for (int i = range.start; i < range.end; ++i) {
                rows.clear();
                weights.clear();
                for (int j = 0; j < taps; ++j) {
                    const float* row =
                        plane.ptr<float>(std::clamp(d.tapStart(i) + j, 0, height_ - 1));
                    if (!rows.empty() && rows.back() == row) {
                        weights.back() += d.taps[j];
                    } else {
                        rows.push_back(row);
                        weights.push_back(d.taps[j]);
                    }
                }
                weightedSum(rows.data(), weights.data(), int(rows.size()), width_,
                            wide.ptr<float>(i));
            }
        },
        stripes(coarseH));

    // Then along the rows, edge pixels repeated. The row is split into its k phases (every
    // k-th pixel) so that each tap reads consecutive floats: pixel tapStart(c) + j is item
    // c + j / k of phase j % k.
    const int phaseLength = coarseW + (taps + k - 1) / k;
    const int start = d.tapStart(0);
    cv::Mat coarse = takePlane(coarseH, coarseW);
    parallelFor(
        cv::Range(0, coarseH),
        [&](const cv::Range& range) {
            std::vector<float> padded(std::size_t(k) * phaseLength);
            std::vector<float> phases(padded.size());
            std::vector<const float*> from(taps);
            for (int j = 0; j < taps; ++j)
                from[j] = &phases[std::size_t(j % k) * phaseLength + j / k];
            const int before = std::min(-start, int(padded.size()));
            const int inside = std::min(width_, int(padded.size()) - before);
            for (int i = range.start; i < range.end; ++i) {
                const float* src = wide.ptr<float>(i);
                std::fill_n(padded.begin(), before, src[0]);
                std::copy_n(src, inside, padded.begin() + before);
                std::fill(padded.begin() + before + inside, padded.end(), src[width_ - 1]);
                for (int p = 0; p < k; ++p) {
                    float* phase = &phases[std::size_t(p) * phaseLength];
                    for (int m = 0; m < phaseLength; ++m)
                        phase[m] = padded[std::size_t(m) * k + p];
                }
                weightedSum(from.data(), d.taps.data(), taps, coarseW, coarse.ptr<float>(i));
            }
        },
        stripes(coarseH));

    const double coarseSigma = d.coarseSigma(sigma);
    const int radius = int(std::ceil(4 * coarseSigma));
    cv::Mat blurred = takePlane(coarseH, coarseW); // written in place: same size and type
    cv::GaussianBlur(coarse, blurred, cv::Size(2 * radius + 1, 2 * radius + 1), coarseSigma,
                     coarseSigma, cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);

    // Back to full width along the rows, into the rows of `wide`, which are free again.
    // Pixel c k + p has the weights of phase p, on coarse samples c + first[p] .. + 3.
    std::vector<int> first(k);
    std::vector<float> weights(4 * std::size_t(k));
    for (int p = 0; p < k; ++p) {
        const double u = coarseCoordinate(p, k);
        first[p] = int(std::floor(u)) - 1;
        splineWeights(u - std::floor(u), &weights[4 * std::size_t(p)]);
    }
    const int perPhase = (width_ + k - 1) / k;
    parallelFor(
        cv::Range(0, coarseH),
        [&](const cv::Range& range) {
            std::vector<float> phase(perPhase);
            for (int i = range.start; i < range.end; ++i) {
                const float* src = blurred.ptr<float>(i);
                float* dst = wide.ptr<float>(i);
                for (int p = 0; p < k; ++p) {
                    const float* from[4] = {src + first[p], src + first[p] + 1, src + first[p] + 2,
                                            src + first[p] + 3};
                    const int count = (width_ - p + k - 1) / k;
                    weightedSum(from, &weights[4 * std::size_t(p)], 4, count, phase.data());
                    for (int c = 0; c < count; ++c)
                        dst[c * k + p] = phase[c];
                }
            }
        },
        stripes(coarseH));
    wideRows_ = wide;
}

std::size_t MaskFeather::scratchSize() const {
    return k_ > 1 ? 0 : std::size_t(width_) + kernel_.size() - 1;
}

void MaskFeather::row(int y, float* out, float* scratch) const {
    const int n = width_;
    if (k_ > 1) {
        const double v = coarseCoordinate(y, k_);
        const int i = int(std::floor(v));
        float w[4];
        splineWeights(v - i, w);
        const float* rows[4] = {wideRows_.ptr<float>(i - 1), wideRows_.ptr<float>(i),
                                wideRows_.ptr<float>(i + 1), wideRows_.ptr<float>(i + 2)};
        weightedSum(rows, w, 4, n, out);
        return;
    }

    // Direct: down the columns into a line padded by the kernel radius, then along it.
    const int taps = int(kernel_.size());
    const int radius = taps / 2;
    const float* from[2 * kMaxDirectRadius + 1];
    for (int t = 0; t < taps; ++t)
        from[t] = plane_.ptr<float>(std::clamp(y + t - radius, 0, height_ - 1));
    float* line = scratch + radius;
    weightedSum(from, kernel_.data(), taps, n, line);
    std::fill(scratch, line, line[0]);
    std::fill(line + n, line + n + radius, line[n - 1]);
    for (int t = 0; t < taps; ++t)
        from[t] = scratch + t;
    weightedSum(from, kernel_.data(), taps, n, out);
}

cv::Mat MaskFeather::render() const {
    cv::Mat out(height_, width_, CV_32FC1);
    std::vector<float> scratch(scratchSize());
    for (int y = 0; y < height_; ++y)
        row(y, out.ptr<float>(y), scratch.data());
    return out;
}

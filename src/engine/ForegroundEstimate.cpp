#include "ForegroundEstimate.h"

#include <algorithm>
#include <cmath>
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
// Levels with fewer rows are swept on one thread.
constexpr int kParallelRows = 64;
constexpr int kRowsPerStripe = 32;

// F (three channels) then B (three channels), 0..255.
constexpr int kChannels = 6;
using Colours = cv::Vec<float, kChannels>;

struct Level {
    cv::Mat image; // CV_8UC4
    cv::Mat alpha; // CV_32FC1, 0..1
};

// One red-black half sweep: every pixel whose x + y has the parity `colour` is solved from
// its own equation and its neighbours, which all have the other parity.
void sweep(const Level& level, cv::Mat& fb, int colour) {
    const int width = level.alpha.cols;
    const int height = level.alpha.rows;
    const auto rows = [&](const cv::Range& range) {
        for (int y = range.start; y < range.end; ++y) {
            const float* a = level.alpha.ptr<float>(y);
            const float* aUp = level.alpha.ptr<float>(std::max(y - 1, 0));
            const float* aDown = level.alpha.ptr<float>(std::min(y + 1, height - 1));
            const uchar* image = level.image.ptr<uchar>(y);
            Colours* here = fb.ptr<Colours>(y);
            const Colours* up = fb.ptr<Colours>(std::max(y - 1, 0));
            const Colours* down = fb.ptr<Colours>(std::min(y + 1, height - 1));
            for (int x = (y + colour) & 1; x < width; x += 2) {
                const int left = std::max(x - 1, 0);
                const int right = std::min(x + 1, width - 1);
                const float a0 = a[x];
                const float w[4] = {
                    kRegularization + kAlphaGradientWeight * std::abs(a0 - a[left]),
                    kRegularization + kAlphaGradientWeight * std::abs(a0 - a[right]),
                    kRegularization + kAlphaGradientWeight * std::abs(a0 - aUp[x]),
                    kRegularization + kAlphaGradientWeight * std::abs(a0 - aDown[x])};
                const Colours* n[4] = {&here[left], &here[right], &up[x], &down[x]};
                const float total = w[0] + w[1] + w[2] + w[3];
                float sum[kChannels];
                for (int c = 0; c < kChannels; ++c)
                    sum[c] = w[0] * (*n[0])[c] + w[1] * (*n[1])[c] + w[2] * (*n[2])[c] +
                             w[3] * (*n[3])[c];
                Colours& out = here[x];
                const uchar* i = image + 4 * x;
                if (a0 >= 1.0f) {
                    // Wholly subject: F is what the image shows; B only carries on.
                    for (int c = 0; c < 3; ++c) {
                        out[c] = i[c];
                        out[3 + c] = sum[3 + c] / total;
                    }
                } else if (a0 <= 0.0f) {
                    for (int c = 0; c < 3; ++c) {
                        out[c] = sum[c] / total;
                        out[3 + c] = i[c];
                    }
                } else {
                    // The 2x2 normal equations of (a F + (1 - a) B - I)^2 plus the
                    // neighbour terms; the same matrix for every channel.
                    const float a1 = 1.0f - a0;
                    const float m00 = a0 * a0 + total;
                    const float m01 = a0 * a1;
                    const float m11 = a1 * a1 + total;
                    const float inverse = 1.0f / (m00 * m11 - m01 * m01);
                    for (int c = 0; c < 3; ++c) {
                        const float rf = a0 * i[c] + sum[c];
                        const float rb = a1 * i[c] + sum[3 + c];
                        out[c] = std::clamp((m11 * rf - m01 * rb) * inverse, 0.0f, 255.0f);
                        out[3 + c] = std::clamp((m00 * rb - m01 * rf) * inverse, 0.0f, 255.0f);
                    }
                }
            }
        }
    };
    if (height < kParallelRows)
        rows(cv::Range(0, height));
    else
        cv::parallel_for_(cv::Range(0, height), rows,
                          double((height + kRowsPerStripe - 1) / kRowsPerStripe));
}

// F as 8 bits, kept to what the pixel can show: I = a F + (1 - a) B holds for some B in
// 0..255 only if F lies in [(I - (1 - a) 255) / a, I / a] (I within half a step of its 8
// bits). The smoothness term can pull F out of it where a is near 1, and a pixel that looks
// opaque would then not show the image. The true F lies inside, so this only comes closer.
uchar observedColour(float f, uchar observed, float a) {
    if (a > 0.0f && a < 1.0f) {
        const float i = observed;
        f = std::clamp(f, (i - 0.5f - (1.0f - a) * 255.0f) / a, (i + 0.5f) / a);
    }
    return cv::saturate_cast<uchar>(f);
}

// The sides of level i of n: from 1 x 1 to the full size in steps of equal ratio.
cv::Size levelSize(cv::Size full, int i, int n) {
    if (n == 0 || i == n)
        return full;
    const double t = double(i) / n;
    return {std::max(1, int(std::lround(std::pow(full.width, t)))),
            std::max(1, int(std::lround(std::pow(full.height, t))))};
}

} // namespace

void estimateForeground(const cv::Mat& image, const cv::Mat& alpha, cv::Mat& out) {
    CV_Assert(image.type() == CV_8UC4 && alpha.type() == CV_32FC1 && !image.empty() &&
              image.size() == alpha.size() && out.type() == CV_8UC4 && out.size() == image.size());
    const cv::Size full = image.size();
    const int longest = std::max(full.width, full.height);
    const int n = longest > 1 ? int(std::ceil(std::log2(double(longest)))) : 0;

    // Finest first; every level is the area average of the next finer one.
    std::vector<Level> levels(n + 1);
    levels[n].image = image;
    // max then min: NaN becomes 0.
    cv::max(alpha, 0.0, levels[n].alpha);
    cv::min(levels[n].alpha, 1.0, levels[n].alpha);
    for (int i = n - 1; i >= 0; --i) {
        const cv::Size size = levelSize(full, i, n);
        cv::resize(levels[i + 1].image, levels[i].image, size, 0, 0, cv::INTER_AREA);
        cv::resize(levels[i + 1].alpha, levels[i].alpha, size, 0, 0, cv::INTER_AREA);
    }

    cv::Mat fb;
    for (int i = 0; i <= n; ++i) {
        const Level& level = levels[i];
        const cv::Size size = level.alpha.size();
        if (fb.empty()) {
            // The coarsest level starts from its own colour, as F and as B.
            fb.create(size, CV_32FC(kChannels));
            const cv::Scalar mean = cv::mean(level.image);
            for (int y = 0; y < size.height; ++y)
                for (int x = 0; x < size.width; ++x)
                    for (int c = 0; c < kChannels; ++c)
                        fb.at<Colours>(y, x)[c] = float(mean[c % 3]);
        } else {
            cv::Mat finer;
            cv::resize(fb, finer, size, 0, 0, cv::INTER_LINEAR);
            fb = finer;
        }
        const bool small = size.width <= kSmallSide && size.height <= kSmallSide;
        for (int k = 0, count = small ? kSmallIterations : kIterations; k < count; ++k) {
            sweep(level, fb, 0);
            sweep(level, fb, 1);
        }
        if (i < n)
            levels[i] = Level(); // done with: the finer levels need the room
    }

    const cv::Mat& finest = levels[n].alpha;
    cv::parallel_for_(cv::Range(0, full.height), [&](const cv::Range& range) {
        for (int y = range.start; y < range.end; ++y) {
            const Colours* from = fb.ptr<Colours>(y);
            const float* a = finest.ptr<float>(y);
            const uchar* source = image.ptr<uchar>(y);
            uchar* to = out.ptr<uchar>(y);
            for (int x = 0; x < full.width; ++x) {
                for (int c = 0; c < 3; ++c)
                    to[4 * x + c] = observedColour(from[x][c], source[4 * x + c], a[x]);
                to[4 * x + 3] = source[4 * x + 3];
            }
        }
    });
}

#pragma once

#include <cstddef>
#include <opencv2/core.hpp>
#include <vector>

// A mask plane blurred with a Gaussian, its edge pixels repeated outwards first so that a
// subject touching the border keeps its full weight there. Rows are produced on demand so
// the compositor can blend each one while it is still in cache.
//
// Small sigmas are blurred directly. Larger ones go through a grid `factor()` times coarser:
// cubic B-spline decimation, a Gaussian on the coarse grid, cubic B-spline reconstruction,
// the coarse sigma chosen so that the three variances add up to sigma^2. That costs about
// the same at any sigma and stays well within 1/255 of the exact blur (tst_compositor
// measures it against a reference Gaussian).
class MaskFeather final {
public:
    // plane: CV_32FC1, not empty, kept by reference count and never written. sigma > 0.
    MaskFeather(const cv::Mat& plane, double sigma);
    ~MaskFeather();
    MaskFeather(const MaskFeather&) = delete;
    MaskFeather& operator=(const MaskFeather&) = delete;

    // How far the blur carries a mask value that shows: past it each tail holds 2.3e-4 of
    // the weight, so all four tails together move alpha by under a quarter of an 8-bit step.
    static int reach(double sigma);

    int width() const { return width_; }
    int height() const { return height_; }
    // 1 for a direct blur, otherwise the coarse grid's spacing in pixels.
    int factor() const { return k_; }

    // Floats of caller-owned scratch that row() needs.
    std::size_t scratchSize() const;
    // Writes blurred row y (width() floats) to out. Safe to call from several threads.
    void row(int y, float* out, float* scratch) const;
    // The whole blurred plane, CV_32FC1.
    cv::Mat render() const;

private:
    void buildCoarse(const cv::Mat& plane, double sigma);
    // A rows x cols CV_32FC1 plane of undefined contents, from this thread's spares when one
    // is large enough. It goes back to the spares when this object dies.
    cv::Mat takePlane(int rows, int cols);

    int width_ = 0;
    int height_ = 0;
    int k_ = 1;
    // Direct blur: the source plane and the kernel, 2 r + 1 taps.
    cv::Mat plane_;
    std::vector<float> kernel_;
    // Coarse blur: the blurred coarse rows reconstructed to full width, one per coarse row.
    cv::Mat wideRows_;
    std::vector<cv::Mat> loans_;
};

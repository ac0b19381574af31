#pragma once

#include <QSize>
#include <opencv2/core.hpp>

// How much of the subject to keep per pixel: 0 background, 1 subject, partial in between.
// A single-channel float plane (CV_32FC1) at the image's size, top row first. Shared cheaply
// by copy and never written after it is made.
class Mask final {
public:
    Mask() = default;
    // Takes a CV_32FC1 plane; ownership is shared with the caller, who must not write it again.
    explicit Mask(cv::Mat plane);

    bool isNull() const { return plane_.empty(); }
    int width() const { return plane_.cols; }
    int height() const { return plane_.rows; }
    QSize size() const { return {plane_.cols, plane_.rows}; }
    const cv::Mat& plane() const { return plane_; }
    float at(int x, int y) const { return plane_.at<float>(y, x); }

private:
    cv::Mat plane_;
};

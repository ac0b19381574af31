#pragma once

#include <opencv2/core.hpp>

// Downscaling by area averaging: every output pixel is the mean of the source area it covers,
// the pixels cut by its edges weighed by the part of them it covers. Four channels of 8 or 16
// bits (CV_8UC4, CV_16UC4), for which callers pass premultiplied colour so that transparent
// pixels do not darken their neighbours, or one of float (CV_32FC1). `to` is allocated by the
// caller, of the same type and no larger than `from` on either side. Rows are shared out over
// OpenCV's threads.
void areaResize(const cv::Mat& from, cv::Mat& to);

#pragma once

#include <opencv2/core.hpp>

// The subject's own colour F behind a soft mask. Where the mask is between 0 and 1 a pixel
// is I = a F + (1 - a) B; F and B are solved from that and from their 4 neighbours,
// coarse to fine: every level starts from the coarser one's F and B and refines them with
// a few red-black sweeps (Germer et al., "Fast Multi-Level Foreground Estimation", 2020).
// The smoothness term carries F outwards from the subject, so it is defined on every pixel,
// as far as any feather can reach. Where the mask is 1, F is the image itself.
//
// image: CV_8UC4, straight RGBA; alpha: CV_32FC1 of the same size, clamped to 0..1 here (NaN
// counts as 0). Writes F to `out`, CV_8UC4 of the image's size allocated by the caller, with the
// image's own alpha channel. Rows are shared out over OpenCV's threads; the result does not
// depend on how many there are.
void estimateForeground(const cv::Mat& image, const cv::Mat& alpha, cv::Mat& out);

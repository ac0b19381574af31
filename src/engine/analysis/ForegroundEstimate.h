#pragma once

#include <atomic>
#include <opencv2/core.hpp>

// The subject's own colour F behind a soft mask. Where the mask is between 0 and 1 a pixel
// is I = a F + (1 - a) B; F and B are solved from that and from their 4 neighbours,
// coarse to fine: every level starts from the coarser one's F and B and refines them with
// a few red-black sweeps (Germer et al., "Fast Multi-Level Foreground Estimation", 2020).
// The smoothness term carries F outwards from the subject, so it is defined on every pixel,
// as far as any feather can reach. Where the mask is 1, F is the image itself.
//
// Each level is worked in square tiles, each with a margin as wide as its sweeps reach, so
// a tile's F is what sweeping the whole level gives; only the tiles that the finest level's
// wanted pixels depend on are worked at all.
struct ForegroundOptions {
    // F is wanted within this many pixels of wherever the mask is neither all 0 nor all 1
    // (the widest feather's blur reaches no further); elsewhere the image is written as it
    // is. Negative: everywhere.
    int reach = -1;
    // Nor is it wanted where no mask value within reach is above this: pixels no higher are
    // never seen (over a clear background their alpha rounds to 0).
    float unseen = 0.0f;
    // Side of a tile, in pixels of its level.
    int tile = 128;
    // Set from another thread to give up early.
    const std::atomic<bool>* stop = nullptr;
    // For tests: the build for any x86-64 processor in place of the AVX2 one, which must give
    // the same values.
    bool plain = false;
};

// image: CV_8UC4, straight RGBA; alpha: CV_32FC1 of the same size, clamped to 0..1 here (NaN
// counts as 0). Writes F to `out`, CV_8UC4 of the image's size allocated by the caller, with the
// image's own alpha channel. Tiles are shared out over OpenCV's threads; the result does not
// depend on how many there are. false, with `out` unfinished, when stopped.
bool estimateForeground(const cv::Mat& image, const cv::Mat& alpha, cv::Mat& out,
                        const ForegroundOptions& options = {});

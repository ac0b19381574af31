/*
 * Checks a plane's type once, as the mask is built.
 */
#include "Mask.h"

#include <stdexcept>

Mask::Mask(cv::Mat plane)
    : plane_(std::move(plane)) {
    // An empty plane of any type passes, giving a null mask.
    if (!plane_.empty() && plane_.type() != CV_32FC1)
        throw std::invalid_argument("Mask needs a single-channel float plane");
}

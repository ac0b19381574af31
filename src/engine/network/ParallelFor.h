#pragma once

#include "CorePool.h"

#include <algorithm>
#include <cmath>
#include <opencv2/core/types.hpp>

// The engine's parallel loop: `body` over pieces of `range` on the process's core pool (see
// CorePool), in `stripes` pieces, or one piece an element when not given (as
// cv::parallel_for_ does). The
// pool's hand-overs are mutexes and condition variables of our own, which ThreadSanitizer sees.
template <typename Body>
void parallelFor(const cv::Range& range, const Body& body, double stripes = -1.0) {
    const int size = range.size();
    if (size <= 0)
        return;
    CorePool& pool = CorePool::instance();
    const int pieces = stripes > 0 ? std::clamp(int(std::ceil(stripes)), 1, size) : size;
    pool.run(pieces, [&](int begin, int end) {
        for (int piece = begin; piece < end; ++piece) {
            const int from = range.start + int(std::int64_t(size) * piece / pieces);
            const int to = range.start + int(std::int64_t(size) * (piece + 1) / pieces);
            if (from < to)
                body(cv::Range(from, to));
        }
    });
}

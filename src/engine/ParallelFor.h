#pragma once

#include <atomic>
#include <opencv2/core/utility.hpp>

// cv::parallel_for_ with its hand-overs made visible to ThreadSanitizer. TBB passes the work
// to its threads and waits for them through atomics of its own, which TSan does not see, so
// every pixel one pass writes and a later one reads is reported; suppressed, each report still
// costs a search of all earlier ones, and a pass that reads a whole plane written by another
// takes minutes. A counter each stripe releases and every later reader acquires carries the
// order TBB gives anyway, for one atomic operation a stripe.
template <typename Body>
void parallelFor(const cv::Range& range, const Body& body, double stripes = -1.0) {
    std::atomic<int> handover = 0;
    handover.fetch_add(1, std::memory_order_release); // what the caller wrote, to the stripes
    cv::parallel_for_(
        range,
        [&](const cv::Range& part) {
            handover.load(std::memory_order_acquire);
            body(part);
            handover.fetch_add(1, std::memory_order_release);
        },
        stripes);
    handover.load(std::memory_order_acquire); // what the stripes wrote, to the caller
}

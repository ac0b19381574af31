#pragma once

#include <atomic>
#include <omp.h>

// An OpenMP parallel region on `threads` of the process's one team (the one oneDNN uses),
// calling body(thread, count) on each, with its hand-overs made visible to ThreadSanitizer:
// libgomp's barriers are not, so a layer's output written by one thread and read by another
// in the next layer reads as a race. A counter each thread releases and every later reader
// acquires carries the order the barriers give anyway (as ParallelFor.h does for TBB).
template <typename Body> void ompParallel(int threads, const Body& body) {
    std::atomic<int> handover = 0;
    handover.fetch_add(1, std::memory_order_release);
#pragma omp parallel num_threads(threads)
    {
        handover.load(std::memory_order_acquire);
        body(omp_get_thread_num(), omp_get_num_threads());
        handover.fetch_add(1, std::memory_order_release);
    }
    handover.load(std::memory_order_acquire);
}

// [begin, end) of `count` items for `thread` of `threads`, in order.
inline void ompShare(int count, int thread, int threads, int& begin, int& end) {
    begin = int(static_cast<long long>(count) * thread / threads);
    end = int(static_cast<long long>(count) * (thread + 1) / threads);
}

#pragma once

#include <omp.h>

// An OpenMP parallel region on `threads` of the process's one team (the one oneDNN uses),
// calling body(thread, count) on each. ThreadSanitizer sees none of libgomp's hand-overs, so
// the kernels that use it are built uninstrumented there, as oneDNN is (CMakeLists.txt here).
template <typename Body> void ompParallel(int threads, const Body& body) {
#pragma omp parallel num_threads(threads)
    body(omp_get_thread_num(), omp_get_num_threads());
}

// [begin, end) of `count` items for `thread` of `threads`, in order.
inline void ompShare(int count, int thread, int threads, int& begin, int& end) {
    begin = int(static_cast<long long>(count) * thread / threads);
    end = int(static_cast<long long>(count) * (thread + 1) / threads);
}

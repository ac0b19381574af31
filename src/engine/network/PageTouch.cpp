/*
 * Stores a single zero byte at each 4096-byte step of a buffer, one contiguous run of steps per
 * thread, overwriting what stood there.
 */
#include "PageTouch.h"

#include "OmpParallel.h"

void touchPages(void* data, std::size_t bytes, int threads) {
    constexpr std::size_t page = 4096;
    auto* bytesOf = static_cast<unsigned char*>(data);
    const int pages = int((bytes + page - 1) / page);
    ompParallel(threads, [&](int thread, int count) {
        int begin = 0, end = 0;
        ompShare(pages, thread, count, begin, end);
        for (int i = begin; i < end; ++i)
            bytesOf[std::size_t(i) * page] = 0;
    });
}

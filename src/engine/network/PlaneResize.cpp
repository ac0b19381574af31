/*
 * Resizes planes bilinearly from tables made once: the constructor works out two input neighbours
 * and a weight for each output row and column, and run() applies them. Each thread takes
 * consecutive output rows, counted through all planes, and interpolates across first, then between
 * two such rows. The tables are only read and each output row has one writer, so the threads need
 * no locks.
 */
#include "PlaneResize.h"

#include "OmpParallel.h"

#include <algorithm>
#include <cmath>

std::vector<PlaneResize::Tap> PlaneResize::taps(int length, int outLength) {
    std::vector<Tap> taps(static_cast<std::size_t>(outLength));
    const double scale = double(length) / outLength;
    for (int o = 0; o < outLength; ++o) {
        // Positions are pixel centres. From 2 to 4 pixels, s is 0 (clamped from -0.25), 0.25, 0.75
        // and 1.25; the last has both neighbours at 1, so its weight changes nothing.
        const double s = std::max(0.0, (o + 0.5) * scale - 0.5);
        const int i0 = std::min(int(std::floor(s)), length - 1);
        taps[std::size_t(o)] = {i0, std::min(i0 + 1, length - 1), float(s - i0)};
    }
    return taps;
}

PlaneResize::PlaneResize(int planes, int height, int width, int outHeight, int outWidth)
    : planes_(planes)
    , height_(height)
    , width_(width)
    , outHeight_(outHeight)
    , outWidth_(outWidth)
    , rows_(taps(height, outHeight))
    , columns_(taps(width, outWidth)) {}

void PlaneResize::run(const float* src, float* dst) const {
    ompParallel(omp_get_max_threads(), [&](int thread, int threads) {
        int first = 0, last = 0;
        ompShare(planes_ * outHeight_, thread, threads, first, last);
        // The last two input rows interpolated across, by the index they were made from.
        std::vector<float> across(2 * std::size_t(outWidth_));
        // Rows are numbered through all planes, so one plane's row is never taken for the next
        // plane's; -1 marks an empty slot.
        long made[2] = {-1, -1};
        const auto acrossOf = [&](long row) -> const float* {
            for (int k = 0; k < 2; ++k)
                if (made[k] == row)
                    return across.data() + k * std::size_t(outWidth_);
            // This also protects `upper` while `lower` is made: with row 4 in slot 0, row 5 goes
            // to slot 1.
            const int k = made[0] == row - 1 ? 1 : 0; // keep the one the next output row may use
            made[k] = row;
            float* to = across.data() + k * std::size_t(outWidth_);
            const float* in = src + std::size_t(row) * std::size_t(width_);
            for (int x = 0; x < outWidth_; ++x) {
                const Tap& t = columns_[std::size_t(x)];
                to[x] = in[t.i0] + (in[t.i1] - in[t.i0]) * t.w;
            }
            return to;
        };
        for (int r = first; r < last; ++r) {
            const int plane = r / outHeight_, y = r % outHeight_;
            const Tap& t = rows_[std::size_t(y)];
            const long base = long(plane) * height_;
            const float* upper = acrossOf(base + t.i0);
            const float* lower = acrossOf(base + t.i1);
            float* out = dst + std::size_t(r) * std::size_t(outWidth_);
            for (int x = 0; x < outWidth_; ++x)
                out[x] = upper[x] + (lower[x] - upper[x]) * t.w;
        }
    });
}

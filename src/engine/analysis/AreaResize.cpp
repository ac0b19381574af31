/*
 * Shrinks an image by area averaging in two separable passes per output row. areaResize checks the
 * matrices and picks the element type; resizeAs then builds one Coverage table per axis, which all
 * rows share read-only. For each output row, blendRows collapses the covered source rows into a
 * float line at source width, and blendColumns collapses that line to output width. Rounding to
 * integers happens just once, after both passes.
 */
#include "AreaResize.h"

#include "ParallelFor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <opencv2/core/hal/intrin.hpp>
#include <type_traits>
#include <vector>

namespace {

// The stripe count in resizeAs is rounded up: 100 output rows give (100 + 31) / 32 = 4.
constexpr int kRowsPerStripe = 32;

// Which source pixels each output pixel along one side covers, and by how much. Positions
// are counted in 1/out of a source pixel, so the coverage is exact.
struct Coverage {
    std::vector<int> first; // first source pixel of output pixel j
    std::vector<int> begin; // its weights start at weights[begin[j]], end at begin[j + 1]
    std::vector<float> weights;

    // Shrinking 5 to 2, output pixel 0 spans 0 to 5 in half-pixel units and takes 2, 2 and 1 of
    // them, so weights 0.4, 0.4, 0.2; pixel 1 starts at source pixel 2 with 0.2, 0.4, 0.4. The
    // weights of one output pixel sum to 1, up to float rounding.
    Coverage(int in, int out) {
        for (int j = 0; j < out; ++j) {
            // Widened before multiplying: 50000 * 50000 would already overflow an int.
            const std::int64_t start = std::int64_t(j) * in, end = std::int64_t(j + 1) * in;
            first.push_back(int(start / out));
            begin.push_back(int(weights.size()));
            for (std::int64_t i = start / out; i * out < end; ++i) {
                const std::int64_t covered =
                    std::min(end, (i + 1) * out) - std::max(start, i * out);
                weights.push_back(float(double(covered) / double(in)));
            }
        }
        // One extra entry, so that begin[j + 1] also exists for the last output pixel.
        begin.push_back(int(weights.size()));
    }
};

// Down the columns: acc = sum of the covered source rows, weighed. Written so that the
// compiler vectorises it.
template <typename T>
void blendRows(const cv::Mat& from, const Coverage& rows, int j, float* __restrict acc) {
    const int n = from.cols * from.channels();
    const float* w = &rows.weights[std::size_t(rows.begin[j])];
    const int count = rows.begin[j + 1] - rows.begin[j];
    const T* __restrict first = from.ptr<T>(rows.first[j]);
    // The first row assigns instead of adding, because acc arrives uninitialised or holding the
    // previous output row.
    for (int c = 0; c < n; ++c)
        acc[c] = w[0] * float(first[c]);
    for (int r = 1; r < count; ++r) {
        const T* __restrict src = from.ptr<T>(rows.first[j] + r);
        const float wr = w[r];
        for (int c = 0; c < n; ++c)
            acc[c] += wr * float(src[c]);
    }
}

template <typename T> T saturate(float v) {
    if constexpr (std::is_floating_point_v<T>)
        return v;
    else
        return cv::saturate_cast<T>(std::nearbyint(v));
}

// One channel, as for a mask: the compiler's own code does.
void blendColumns(const float* acc, const Coverage& cols, float* out) {
    for (int q = 0, width = int(cols.first.size()); q < width; ++q) {
        const float* w = &cols.weights[std::size_t(cols.begin[q])];
        const float* src = acc + cols.first[q];
        float sum = 0;
        for (int t = 0, n = cols.begin[q + 1] - cols.begin[q]; t < n; ++t)
            sum += w[t] * src[t];
        out[q] = sum;
    }
}

// Along the row: one four-channel pixel is one vector.
template <typename T> void blendColumns(const float* acc, const Coverage& cols, T* out) {
    const int width = int(cols.first.size());
    int q = 0;
#if CV_SIMD128
    const auto pixel = [&](int j) {
        cv::v_float32x4 sum = cv::v_setzero_f32();
        const float* w = &cols.weights[std::size_t(cols.begin[j])];
        const float* src = acc + 4 * std::size_t(cols.first[j]);
        for (int t = 0, n = cols.begin[j + 1] - cols.begin[j]; t < n; ++t)
            sum = cv::v_fma(cv::v_load(src + 4 * t), cv::v_setall_f32(w[t]), sum);
        return cv::v_round(sum);
    };
    // Four pixels make 16 values: one register of 8-bit output or two of 16-bit. The packs
    // saturate to the range of T. With a width of 10, pixels 8 and 9 are left to the scalar loop
    // below.
    for (; q + 4 <= width; q += 4) {
        const cv::v_int32x4 a = pixel(q), b = pixel(q + 1), c = pixel(q + 2), d = pixel(q + 3);
        if constexpr (sizeof(T) == 1) {
            cv::v_store(out + 4 * q, cv::v_pack_u(cv::v_pack(a, b), cv::v_pack(c, d)));
        } else {
            cv::v_store(out + 4 * q, cv::v_pack_u(a, b));
            cv::v_store(out + 4 * q + 8, cv::v_pack_u(c, d));
        }
    }
#endif
    for (; q < width; ++q) {
        const float* w = &cols.weights[std::size_t(cols.begin[q])];
        const float* src = acc + 4 * std::size_t(cols.first[q]);
        float sum[4] = {0, 0, 0, 0};
        for (int t = 0, n = cols.begin[q + 1] - cols.begin[q]; t < n; ++t)
            for (int ch = 0; ch < 4; ++ch)
                sum[ch] += w[t] * src[4 * t + ch];
        for (int ch = 0; ch < 4; ++ch)
            out[4 * q + ch] = saturate<T>(sum[ch]);
    }
}

template <typename T> void resizeAs(const cv::Mat& from, cv::Mat& to) {
    const Coverage rows(from.rows, to.rows), cols(from.cols, to.cols);
    parallelFor(
        cv::Range(0, to.rows),
        [&](const cv::Range& range) {
            // Allocated per range, so threads never share an accumulator; each writes only its own
            // rows of `to`.
            const std::unique_ptr<float[]> acc(
                new float[std::size_t(from.cols) * std::size_t(from.channels())]);
            for (int j = range.start; j < range.end; ++j) {
                blendRows<T>(from, rows, j, acc.get());
                // For float output the plain overload wins over the template, which assumes four
                // channels.
                blendColumns(acc.get(), cols, to.ptr<T>(j));
            }
        },
        double((to.rows + kRowsPerStripe - 1) / kRowsPerStripe));
}

} // namespace

void areaResize(const cv::Mat& from, cv::Mat& to) {
    CV_Assert(from.type() == to.type() &&
              (from.type() == CV_8UC4 || from.type() == CV_16UC4 || from.type() == CV_32FC1));
    // A non-empty `to` no larger than `from` means `from` has pixels too, so every output pixel
    // has at least the one weight blendRows reads unconditionally.
    CV_Assert(to.cols <= from.cols && to.rows <= from.rows && !to.empty());
    if (from.type() == CV_8UC4)
        resizeAs<uchar>(from, to);
    else if (from.type() == CV_16UC4)
        resizeAs<ushort>(from, to);
    else
        resizeAs<float>(from, to);
}

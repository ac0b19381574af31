/*
 * Prepares a convolution to one output channel and shares it out by rows. The constructor regroups
 * the weights into blocks of 8 channels; run() numbers the output rows through all images and
 * hands each to the AVX2 kernel. The threads only read the weights and write separate rows.
 */
#include "SingleOutputConv.h"

#include "OmpParallel.h"
#include "SingleOutputKernels.h"

SingleOutputConv::SingleOutputConv(const Geometry& g, const float* weights, float bias, bool relu)
    : g_(g)
    , bias_(bias)
    , relu_(relu) {
    const int blocks = (g.channels + 7) / 8, taps = g.kernelHeight * g.kernelWidth;
    // Channels round up to whole blocks, and the extra lanes stay zero so that finite input
    // padding adds nothing. Channel 10 goes to block 1, lane 2.
    weights_.assign(std::size_t(blocks) * taps * 8, 0.0f);
    for (int c = 0; c < g.channels; ++c)
        for (int t = 0; t < taps; ++t)
            weights_[(std::size_t(c / 8) * taps + t) * 8 + c % 8] =
                weights[std::size_t(c) * taps + t];
}

void SingleOutputConv::run(const void* src, float* dst) const {
    const single_output::Rows rows{g_.inBlock,      g_.bf16,        (g_.channels + 7) / 8,
                                   g_.height,       g_.width,       g_.outHeight,
                                   g_.outWidth,     g_.padTop,      g_.padLeft,
                                   g_.kernelHeight, g_.kernelWidth, weights_.data(),
                                   bias_,           relu_};
    ompParallel(omp_get_max_threads(), [&](int thread, int threads) {
        int first = 0, last = 0;
        ompShare(g_.images * g_.outHeight, thread, threads, first, last);
        for (int r = first; r < last; ++r)
            single_output::row(rows, src, dst, r / g_.outHeight, r % g_.outHeight);
    });
}

#include "WinogradConv.h"

#include "OmpParallel.h"
#include "WinogradKernels.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <omp.h>
#include <oneapi/dnnl/dnnl.hpp>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

using winograd::kPositions;

constexpr std::size_t kAlignment = 64;

struct FreeDeleter {
    void operator()(float* p) const { std::free(p); }
};

std::unique_ptr<float[], FreeDeleter> allocateFloats(std::size_t count, bool zeroed = true) {
    const std::size_t bytes = (count * sizeof(float) + kAlignment - 1) / kAlignment * kAlignment;
    auto* p = static_cast<float*>(std::aligned_alloc(kAlignment, std::max(bytes, kAlignment)));
    if (!p)
        throw std::bad_alloc();
    if (zeroed)
        std::fill(p, p + bytes / sizeof(float), 0.0f);
    return std::unique_ptr<float[], FreeDeleter>(p);
}

int blocks(int channels, int block) {
    return (channels + block - 1) / block;
}

std::size_t alignedFloats(std::size_t count) {
    constexpr std::size_t perLine = kAlignment / sizeof(float);
    return (count + perLine - 1) / perLine * perLine;
}

constexpr double G[6][3] = {{1.0 / 4, 0, 0},
                            {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                            {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                            {1.0 / 24, 1.0 / 12, 1.0 / 6},
                            {1.0 / 24, -1.0 / 12, 1.0 / 6},
                            {0, 0, 1}};

// G g for one 3x3 kernel, in double.
void transformRows(const float* g, double gk[6][3]) {
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 3; ++j)
            gk[i][j] = G[i][0] * g[j] + G[i][1] * g[3 + j] + G[i][2] * g[6 + j];
}

// G g G^T for one 3x3 kernel, in double: the transformed weights are rounded once.
void transformKernel(const float* g, double u[6][6]) {
    double gk[6][3];
    transformRows(g, gk);
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j)
            u[i][j] = gk[i][0] * G[j][0] + gk[i][1] * G[j][1] + gk[i][2] * G[j][2];
}

} // namespace

struct WinogradConv::Impl {
    winograd::Plan plan{};
    int threads = 1;
    int tasks = 0, splits = 1, totalTiles = 0;
    std::unique_ptr<float[], FreeDeleter> weights, bias;
    std::size_t weightFloats = 0;

    void choose(const Geometry& g);
};

// The blocking, from measurements on Zen 3 (one core, the model's shapes): a position's slice
// of a task's transformed tiles (V, 64 input channels at a time) and of its products (M) stay
// in L1 while the position's weights stream past. Up to 128 output channels a task, so that
// each tile is transformed once for them. On large maps 18 tiles a task; on small ones,
// whose weights are the larger part, 64, so that each weight loaded serves more tiles. With
// AVX-512 (Zen 5, two cores: 12, 24, 36 and 48 tried on 512x512 and 256x256 maps) 24 and 60,
// whole micro-kernels of 12 tiles. Beyond 128 outputs, 256 a task over 12 tiles: 64 a task
// transformed every tile four times for 256 outputs (Zen 5, 128 -> 256 on 128x128: 1.30-1.32
// ms against 1.43-1.50 at twelve threads, 6.3-6.5 against 6.4-6.9 at two cores; with AVX2
// 5.3-5.6 against 6.9-7.4 at seven threads, 13.3-14.2 against 19.0-20.0 at two cores). Where that
// leaves a thread fewer than four tasks, tasks get fewer tiles, then fewer outputs.
void WinogradConv::Impl::choose(const Geometry& g) {
    auto& p = plan;
    const int kBlock = p.block, kWide = 2 * p.block;
    const int channels = p.channelBlocks * kBlock, outputs = p.outputBlocks * kBlock;
    totalTiles = g.images * p.tilesX * p.tilesY;
    int perTask = std::min(outputs, outputs <= 128 ? 128 : 256);
    const int chunk = std::min(channels, 64);
    const bool wide = p.block == 16;
    const int rows = wide ? winograd::avx512::kRows : winograd::avx2::kRows;
    int tiles = std::min(outputs > 128        ? 12
                         : totalTiles >= 4096 ? (wide ? 24 : 18)
                                              : (wide ? 60 : 64),
                         totalTiles);
    const auto count = [&] {
        return (totalTiles + tiles - 1) / tiles * ((outputs + perTask - 1) / perTask);
    };
    while (count() < 4 * threads) {
        if (tiles > 2 * rows)
            tiles -= rows;
        else if (perTask >= 2 * kWide)
            perTask = (perTask / 2 + kWide - 1) / kWide * kWide;
        else
            break;
    }
    splits = (outputs + perTask - 1) / perTask;
    p.phased = g.schedule == Schedule::phases ||
               (g.schedule == Schedule::chosen && runsInPhases(channels, outputs, totalTiles));
    p.sharedFloats =
        p.phased ? alignedFloats(std::size_t(kPositions) * totalTiles * (channels + outputs)) : 0;
    p.tilesPerTask = tiles;
    p.channelsPerChunk = chunk;
    p.outputsPerTask = perTask;
    tasks = (totalTiles + tiles - 1) / tiles * splits;
    // In phases, a thread's three positions of one column block's kernels.
    p.threadFloats = p.phased ? alignedFloats(std::size_t(3) * channels * kWide)
                              : alignedFloats(std::size_t(kPositions) * tiles * (chunk + perTask));
}

WinogradConv::WinogradConv(const Geometry& g, const float* weights, const float* bias, bool relu,
                           int threads)
    : impl_(std::make_unique<Impl>()) {
    auto& p = impl_->plan;
    p.block = g.block;
    // The block picks the instruction set its code runs on.
    if ((g.block != 8 && g.block != 16) || g.block > widestBlock())
        throw std::invalid_argument("no Winograd kernel for blocks of " + std::to_string(g.block));
    if (g.bf16 && g.block != 16)
        throw std::invalid_argument("bf16 activations come in blocks of 16");
    p.bf16 = g.bf16;
    p.images = g.images;
    p.channelBlocks = blocks(g.channels, g.block);
    p.outputBlocks = blocks(g.outputs, g.block);

    p.outHeight = g.outHeight;
    p.outWidth = g.outWidth;
    p.padTop = g.padTop;
    p.padLeft = g.padLeft;
    const bool inPlace = g.inPlace.sourceHeight > 0;
    if (inPlace && g.images % (g.inPlace.dilationY * g.inPlace.dilationX) != 0)
        throw std::invalid_argument("phases in place come dilation x dilation an image");
    p.height = inPlace ? g.inPlace.sourceHeight : g.height;
    p.width = inPlace ? g.inPlace.sourceWidth : g.width;
    p.stepY = inPlace ? g.inPlace.dilationY : 1;
    p.stepX = inPlace ? g.inPlace.dilationX : 1;
    p.firstY = inPlace ? g.inPlace.firstY : 0;
    p.firstX = inPlace ? g.inPlace.firstX : 0;
    const auto halves = [](int pooled, int size) {
        return pooled == 0 || pooled == size / 2 || pooled == (size + 1) / 2;
    };
    if (!halves(g.pooledHeight, g.outHeight) || !halves(g.pooledWidth, g.outWidth) ||
        (g.pooledHeight == 0) != (g.pooledWidth == 0))
        throw std::invalid_argument("a pooling of 2x2 windows halves the output");
    p.pooledHeight = g.pooledHeight;
    p.pooledWidth = g.pooledWidth;
    if (g.upsampled > 0 &&
        (inPlace || g.height % 2 != 0 || g.width % 2 != 0 || g.upsampledFirst % g.block != 0 ||
         g.upsampled % g.block != 0 || g.upsampledFirst + g.upsampled > g.channels))
        throw std::invalid_argument("upsampled channels come in whole blocks of an even input");
    p.upFirst = g.upsampledFirst / g.block;
    p.upBlocks = std::max(0, g.upsampled) / g.block;
    const bool outInPlace = inPlace && g.inPlace.output;
    p.outStepY = outInPlace ? g.inPlace.dilationY : 1;
    p.outStepX = outInPlace ? g.inPlace.dilationX : 1;
    p.outPadY = outInPlace ? g.inPlace.padY : 0;
    p.outPadX = outInPlace ? g.inPlace.padX : 0;
    p.destHeight = outInPlace ? g.inPlace.outHeight : g.outHeight;
    p.destWidth = outInPlace ? g.inPlace.outWidth : g.outWidth;
    if (outInPlace && g.pooledHeight > 0)
        throw std::invalid_argument("phases written in place are not pooled");
    p.tilesX = (g.outWidth + 3) / 4;
    p.tilesY = (g.outHeight + 3) / 4;
    p.relu = relu;
    impl_->threads = std::max(1, threads);
    impl_->choose(g);

    const int kBlock = p.block, kWide = 2 * p.block;
    const int channels = p.channelBlocks * kBlock, outputs = p.outputBlocks * kBlock;
    const int lastWidth = outputs % kWide == 0 ? kWide : kBlock;
    const int columns = (outputs + kWide - 1) / kWide;
    impl_->bias = allocateFloats(std::size_t(outputs));
    for (int k = 0; k < g.outputs; ++k)
        impl_->bias[std::size_t(k)] = bias ? bias[k] : 0.0f;
    if (p.phased) {
        // G g of each kernel, by column block, row and channel: [row][channel][3][its outputs].
        impl_->weightFloats = std::size_t(18) * channels * outputs;
        impl_->weights = allocateFloats(impl_->weightFloats);
        float* h = impl_->weights.get();
        for (int k = 0; k < g.outputs; ++k) {
            const int block = k / kWide;
            const int width = block == columns - 1 ? lastWidth : kWide;
            float* column = h + std::size_t(block) * kWide * channels * 18;
            for (int c = 0; c < g.channels; ++c) {
                double gk[6][3];
                transformRows(weights + (std::size_t(k) * g.channels + c) * 9, gk);
                for (int i = 0; i < 6; ++i)
                    for (int b = 0; b < 3; ++b)
                        column[((std::size_t(i) * channels + c) * 3 + b) * width + k % kWide] =
                            float(gk[i][b]);
            }
        }
        return;
    }
    impl_->weightFloats = std::size_t(kPositions) * channels * outputs;
    impl_->weights = allocateFloats(impl_->weightFloats, false);
    // A column block of outputs at a time, transformed into a buffer of its own and copied out
    // one position at a time: written in place, each kernel's 36 values would land 36 pages
    // apart. The buffer's zeros are the padded lanes. On the team the forward will use: these
    // transforms are most of an engine's build.
    float* u = impl_->weights.get();
    ompParallel(std::min(impl_->threads, omp_get_max_threads()), [&](int id, int count) {
        int first = 0, last = 0;
        ompShare(columns, id, count, first, last);
        std::vector<float> column;
        for (int block = first; block < last; ++block) {
            const int width = block == columns - 1 ? lastWidth : kWide;
            const std::size_t slice = std::size_t(channels) * width;
            column.assign(slice * kPositions, 0.0f);
            for (int k = block * kWide; k < std::min(g.outputs, block * kWide + width); ++k)
                for (int c = 0; c < g.channels; ++c) {
                    double t[6][6];
                    transformKernel(weights + (std::size_t(k) * g.channels + c) * 9, t);
                    for (int pos = 0; pos < kPositions; ++pos)
                        column[pos * slice + std::size_t(c) * width + k % kWide] =
                            float(t[pos / 6][pos % 6]);
                }
            for (int pos = 0; pos < kPositions; ++pos)
                std::copy_n(column.data() + pos * slice, slice,
                            u + std::size_t(pos) * channels * outputs +
                                std::size_t(block) * kWide * channels);
        }
    });
}

WinogradConv::~WinogradConv() = default;

void WinogradConv::run(const void* src, const void* residual, void* dst, void* scratch,
                       void* pooled, const void* low) const {
    const Impl& m = *impl_;
    const auto& p = m.plan;
    if ((p.pooledHeight > 0 && !pooled) || (p.upBlocks > 0 && !low))
        throw std::invalid_argument("this convolution needs its pooling's or upsampling's buffer");
    const winograd::Io io{src, residual, dst, p.pooledHeight > 0 ? pooled : nullptr,
                          p.upBlocks > 0 ? low : nullptr};
    if (p.phased) {
        const bool wide = p.block == 16;
        const auto items = wide ? winograd::avx512::phaseItems : winograd::avx2::phaseItems;
        const auto phase = wide ? winograd::avx512::runPhase : winograd::avx2::runPhase;
        float* shared = static_cast<float*>(scratch);
        ompParallel(std::min(m.threads, omp_get_max_threads()), [&](int id, int count) {
            float* own = shared + p.sharedFloats + std::size_t(id) * p.threadFloats;
            for (int step = 0; step < 3; ++step) {
                int first = 0, last = 0;
                ompShare(items(p, step), id, count, first, last);
                phase(step, p, m.weights.get(), m.bias.get(), io, shared, own, first, last);
#pragma omp barrier
            }
        });
        return;
    }
    ompParallel(std::min(m.threads, omp_get_max_threads()), [&](int id, int count) {
        float* own = static_cast<float*>(scratch) + std::size_t(id) * p.threadFloats;
        int first = 0, last = 0;
        ompShare(m.tasks, id, count, first, last);
        for (int task = first; task < last; ++task) {
            const int group = task / m.splits, split = task % m.splits;
            const int firstTile = group * p.tilesPerTask;
            const int tiles = std::min(p.tilesPerTask, m.totalTiles - firstTile);
            const int firstOutput = split * p.outputsPerTask;
            const int outputs = std::min(p.outputsPerTask, p.outputBlocks * p.block - firstOutput);
            (p.block == 16 ? winograd::avx512::runTask : winograd::avx2::runTask)(
                p, m.weights.get(), m.bias.get(), io, own, firstTile, tiles, firstOutput, outputs);
        }
    });
}

std::size_t WinogradConv::weightBytes() const {
    return (impl_->weightFloats + std::size_t(impl_->plan.outputBlocks) * impl_->plan.block) *
           sizeof(float);
}

std::size_t WinogradConv::scratchBytes() const {
    const auto& p = impl_->plan;
    return (p.sharedFloats + p.threadFloats * std::size_t(impl_->threads)) * sizeof(float);
}

std::string WinogradConv::blocking() const {
    const auto& p = impl_->plan;
    std::ostringstream out;
    if (p.phased)
        out << "phased";
    else
        out << p.tilesPerTask << " tiles x " << p.channelsPerChunk << " channels x "
            << p.outputsPerTask << " outputs, " << impl_->tasks << " tasks";
    return out.str();
}

// Measured one layer at a time (bench_conv.cpp, Zen 5, AVX-512) on the model's maps of 64x64
// and less: in phases, 1024 -> 256 on 64x64 took 3.3-3.5 ms against 7.5 in tasks at twelve
// threads (14.7 against 24.8 at two cores), and 512 -> 512 on 32x32 0.75-0.78 against 1.00
// (3.29 against 8.76). Where the weights are fewer than the transformed tiles, or few, the
// barriers cost more than the weights read again: 64 -> 64 on 64x64 took 0.13 ms against 0.07.
bool WinogradConv::runsInPhases(long channels, long outputs, long tiles) {
    const double weights = double(channels) * double(outputs);
    return weights >= 128.0 * 256.0 && 2.0 * weights >= double(tiles) * double(channels + outputs);
}

int WinogradConv::widestBlock() {
    using Isa = dnnl::cpu_isa;
    switch (dnnl::get_effective_cpu_isa()) {
    case Isa::avx2:
    case Isa::avx2_vnni:
        return 8;
    case Isa::avx512_core:
    case Isa::avx512_core_vnni:
    case Isa::avx512_core_bf16:
    case Isa::avx512_core_amx:
        return 16;
    default:
        return 0;
    }
}

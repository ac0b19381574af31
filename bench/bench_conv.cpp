// One convolution at a time, ours against oneDNN's, on the segmentation model's shapes, in our
// kernel's layout (nChw8c, or nChw16c with AVX-512; fp32) with a fused Relu and on the threads a
// forward uses: what the executor's rule for picking a kernel is written from. conv/winograd,
// conv/direct and conv/onednn-winograd (oneDNN's, where it has one) for the heaviest undilated
// 3x3s; PARVEL_BENCH_CONV=all adds every other undilated 3x3 shape of the
// model. Then the whole forward's profile, step by step summed by kind, with our kernels and
// with oneDNN's alone.
#include "DnnlNetwork.h"
#include "ForwardEngine.h"
#include "ModelSegmenter.h"
#include "WinogradConv.h"

#include <QImage>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <map>
#include <memory>
#include <omp.h>
#include <oneapi/dnnl/dnnl.hpp>
#include <opencv2/core.hpp>
#include <random>
#include <string>
#include <vector>

namespace {

using dnnl::memory;
using Tag = memory::format_tag;

// One 3x3 convolution case: input channels, output channels, and the side of a square map. Stride
// 1 with a padding of 1 keeps the side, so source and target share it.
struct Shape {
    int channels, outputs, side;
};

// The heaviest first (time on two cores with oneDNN's direct kernel), then the rest.
constexpr Shape kHeaviest[] = {
    {128, 64, 512}, {64, 64, 512},   {256, 64, 256}, {1024, 256, 64}, {512, 128, 128},
    {64, 32, 512},  {32, 64, 512},   {64, 128, 256}, {128, 256, 128}, {256, 512, 64},
    {512, 512, 32}, {1024, 512, 32}, {64, 16, 512},
};
// No shape here repeats one of kHeaviest, so with both lists registered every conv benchmark name
// stays distinct.
constexpr Shape kOthers[] = {
    {64, 32, 256},   {128, 32, 256}, {256, 64, 128}, {512, 128, 64}, {512, 256, 32}, {256, 256, 64},
    {128, 128, 128}, {64, 64, 256},  {512, 512, 16}, {256, 128, 64}, {128, 64, 128}, {64, 32, 128},
    {32, 32, 256},   {128, 64, 64},  {256, 128, 32}, {32, 32, 128},  {64, 64, 64},   {128, 128, 32},
    {512, 256, 16},  {32, 16, 256},  {64, 32, 64},   {128, 64, 32},  {256, 128, 16}, {16, 16, 256},
    {32, 32, 64},    {64, 64, 32},   {128, 128, 16}, {32, 16, 128},  {64, 32, 32},   {16, 16, 128},
};

// What both sides of the comparison are built from. Weights are in plain output, input, height,
// width order, and each kernel rearranges them for itself; the dims are batch, channels, height,
// width.
struct Data {
    std::vector<float> weights, bias;
    memory::dims source, target;
};

// The fixed seed gives our kernel and oneDNN's identical weights for a shape, in every run.
Data data(const Shape& s) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-0.1f, 0.1f);
    Data d;
    // Nine weights for each pair of input and output channel: 128 to 64 takes 64 * 128 * 9 = 73728
    // floats, 288 KiB.
    d.weights.resize(std::size_t(s.outputs) * s.channels * 9);
    for (float& w : d.weights)
        w = uniform(random);
    d.bias.assign(std::size_t(s.outputs), 0.01f);
    d.source = {1, s.channels, s.side, s.side};
    d.target = {1, s.outputs, s.side, s.side};
    return d;
}

// Writes the buffer straight through in storage order, whatever its layout. With the same seed and
// the same layout on both sides, the kernels convolve the same input.
void fill(const memory& m) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    auto* p = static_cast<float*>(m.get_data_handle());
    for (std::size_t i = 0; i < m.get_desc().get_size() / sizeof(float); ++i)
        p[i] = uniform(random);
}

// Counts a multiply and an add for each of the nine weights, as a direct convolution does them:
// 128 to 64 at side 512 is 18 * 128 * 64 * 512 * 512, about 38.7 GFLOP. Winograd is credited with
// this same count although it multiplies less, so the rates of one shape compare as their times
// do.
void report(benchmark::State& state, const Shape& s, std::size_t weightBytes, int threads) {
    const double flops = 2.0 * 9.0 * s.channels * s.outputs * double(s.side) * s.side;
    state.counters["direct_GFLOP/s"] =
        benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["weights_MiB"] = double(weightBytes) / (1 << 20);
    state.counters["threads"] = threads;
}

// Our kernel's layout, which the network takes where it runs: nChw16c with AVX-512.
Tag layout() {
    // Without a usable block width (0) this still gives nChw8c, so oneDNN's benchmarks run where
    // ours are skipped.
    return WinogradConv::widestBlock() == 16 ? Tag::nChw16c : Tag::nChw8c;
}

void winograd(benchmark::State& state, Shape s) {
    const int block = WinogradConv::widestBlock();
    if (!block) {
        state.SkipWithError("no AVX2 (or oneDNN's instruction set is below AVX2)");
        return;
    }
    const Tag tag = layout();
    // The same thread count as in onednn(), so that the two differ in the kernel alone.
    const int threads = ForwardEngine::forwardThreads();
    omp_set_num_threads(threads);
    const Data d = data(s);
    const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    const memory in(memory::desc(d.source, memory::data_type::f32, tag), engine);
    const memory out(memory::desc(d.target, memory::data_type::f32, tag), engine);
    fill(in);
    // The block passed here must agree with the tag that in and out were created with, since run()
    // gets bare pointers and no layout. Building the kernel stays outside the timed loop.
    const WinogradConv conv({1, s.channels, s.outputs, s.side, s.side, s.side, s.side, 1, 1, block},
                            d.weights.data(), d.bias.data(), true, threads);
    // The 64 spare bytes leave room to move the start up to a 64-byte boundary. An address 16 past
    // one moves on by 48; an aligned one gives 64 % 64 = 0 and stays.
    std::vector<char> scratchSpace(conv.scratchBytes() + 64);
    void* scratch = scratchSpace.data() +
                    (64 - reinterpret_cast<std::uintptr_t>(scratchSpace.data()) % 64) % 64;
    const auto* source = static_cast<const float*>(in.get_data_handle());
    auto* target = static_cast<float*>(out.get_data_handle());
    for (auto _ : state) {
        conv.run(source, nullptr, target, scratch);
        benchmark::DoNotOptimize(target);
    }
    state.SetLabel(conv.blocking());
    report(state, s, conv.weightBytes(), threads);
}

void onednn(benchmark::State& state, Shape s, dnnl::algorithm algorithm) {
    const int threads = ForwardEngine::forwardThreads();
    omp_set_num_threads(threads);
    const Data d = data(s);
    const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);
    const memory::desc source(d.source, memory::data_type::f32, layout());
    const memory::desc target(d.target, memory::data_type::f32, layout());
    // Source and target are held to our layout, while Tag::any lets oneDNN choose that of the
    // weights. The trailing pairs are strides, dilation (0 means undilated here) and the padding
    // on either side.
    const dnnl::convolution_forward::desc desc(
        dnnl::prop_kind::forward_inference, algorithm, source,
        memory::desc({s.outputs, s.channels, 3, 3}, memory::data_type::f32, Tag::any),
        memory::desc({s.outputs}, memory::data_type::f32, Tag::x), target, {1, 1}, {0, 0}, {1, 1},
        {1, 1});
    dnnl::post_ops ops;
    ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
    dnnl::primitive_attr attr;
    attr.set_post_ops(ops);
    // The last argument allows an empty descriptor, so a missing kernel shows in the test below
    // instead of as an exception.
    dnnl::convolution_forward::primitive_desc pd(desc, attr, engine, true);
    if (!pd) {
        state.SkipWithError("oneDNN has no kernel for it on this processor");
        return;
    }
    // The network takes the 4x4-tile Winograd where oneDNN offers both.
    while (algorithm == dnnl::algorithm::convolution_winograd &&
           std::string(pd.impl_info_str()).find("4x3") == std::string::npos && pd.next_impl()) {
    }
    memory in(source, engine), out(target, engine), weights(pd.weights_desc(), engine);
    // Wraps the vector's memory without copying it, hence the const_cast; the reorder only reads
    // it. The bias is wrapped likewise and read in each execution, so d has to outlive the loop.
    memory given(memory::desc({s.outputs, s.channels, 3, 3}, memory::data_type::f32, Tag::oihw),
                 engine, const_cast<float*>(d.weights.data()));
    dnnl::reorder(given, weights).execute(stream, given, weights);
    memory bias(pd.bias_desc(), engine, const_cast<float*>(d.bias.data()));
    fill(in);
    const dnnl::convolution_forward conv(pd);
    for (auto _ : state) {
        conv.execute(stream, {{DNNL_ARG_SRC, in},
                              {DNNL_ARG_WEIGHTS, weights},
                              {DNNL_ARG_BIAS, bias},
                              {DNNL_ARG_DST, out}});
        // execute() may return before the work is done, so the wait belongs to the time.
        stream.wait();
    }
    state.SetLabel(pd.impl_info_str());
    report(state, s, pd.weights_desc().get_size(), threads);
}

// Names read like conv/winograd/128to64/512. All three are registered on any processor; one that
// can't run there skips itself with a message.
void registerShape(const Shape& s) {
    const std::string name = std::to_string(s.channels) + "to" + std::to_string(s.outputs) + "/" +
                             std::to_string(s.side);
    benchmark::RegisterBenchmark(("conv/winograd/" + name).c_str(), winograd, s)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    for (const auto& [kind, algorithm] :
         {std::pair{"direct", dnnl::algorithm::convolution_direct},
          std::pair{"onednn-winograd", dnnl::algorithm::convolution_winograd}})
        benchmark::RegisterBenchmark(("conv/" + std::string(kind) + "/" + name).c_str(), onednn, s,
                                     algorithm)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
}

// Milliseconds of each kind of step in one forward (the median iteration's share), and the
// GFLOP/s of the convolutions; in fp32, and in bf16 where oneDNN builds it.
void profile(benchmark::State& state, DnnlNetwork::Kernels kernels,
             DnnlNetwork::Precision precision) {
    if (const auto reason = DnnlNetwork::unsupported(precision)) {
        state.SkipWithError(reason->c_str());
        return;
    }
    const int side = ModelSegmenter::kInputSide;
    DnnlNetwork net(
        NetworkGraph::fromOnnxFile(ModelSegmenter::locateModel().toStdString(), {1, 3, side, side}),
        precision, ForwardEngine::forwardThreads(), kernels);
    const QImage photo(QStringLiteral(PARVEL_FIXTURES_DIR "/coffee.jpg"));
    const cv::Mat blob = ModelSegmenter::inputBlob(photo.convertToFormat(QImage::Format_RGBA8888));
    std::vector<float> output(std::size_t(side) * side);
    // One forward before the loop, so that first-run costs stay out of the profile.
    net.run(blob.ptr<float>(), output.data());
    std::map<std::string, std::pair<double, double>> kinds; // seconds, FLOPs
    double total = 0.0;
    for (auto _ : state) {
        for (const auto& step : net.profile(blob.ptr<float>(), output.data())) {
            // Steps with the same label are added up, over iterations too.
            kinds[step.label].first += step.seconds;
            kinds[step.label].second += step.flops;
            total += step.seconds;
        }
    }
    const double runs = double(state.iterations());
    // A kind with 0.12 s of a total 0.30 s in one iteration shows 120 ms and 40 %. Its rate needs
    // no division by runs, as seconds and FLOPs were summed over the same ones.
    for (const auto& [label, time] : kinds) {
        state.counters[label + " ms"] = 1e3 * time.first / runs;
        state.counters[label + " %"] = 100.0 * time.first / total;
        if (time.second > 0.0)
            state.counters[label + " GFLOP/s"] = time.second / time.first * 1e-9;
    }
    state.counters["steps ms"] = 1e3 * total / runs;
    // Keeps the description up to its first semicolon, or whole if it has none.
    state.SetLabel(net.describe().substr(0, net.describe().find(';')));
}

// The initializer registers everything before main() runs, and so before RunSpecifiedBenchmarks()
// looks for benchmarks.
[[maybe_unused]] const bool registered = [] {
    using Kernels = DnnlNetwork::Kernels;
    using Precision = DnnlNetwork::Precision;
    // "all-ours": ours wherever they apply, small maps and dilated phases too, which is what
    // the rule leaves out; "onednn": oneDNN's kernels alone.
    const struct {
        const char* name;
        Kernels kernels;
        Precision precision;
    } profiles[] = {
        {"profile/1024/fp32", Kernels::chosen, Precision::fp32},
        {"profile/1024/fp32/all-ours", Kernels::ours, Precision::fp32},
        {"profile/1024/fp32/onednn", Kernels::oneDnn, Precision::fp32},
        {"profile/1024/bf16", Kernels::chosen, Precision::bf16},
        {"profile/1024/bf16/onednn", Kernels::oneDnn, Precision::bf16},
    };
    for (const auto& p : profiles)
        benchmark::RegisterBenchmark(p.name, profile, p.kernels, p.precision)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
    for (const Shape& s : kHeaviest)
        registerShape(s);
    // An unset variable gives a null pointer, tested before the comparison. Only the exact value
    // "all" counts; "1" adds nothing.
    if (const char* all = std::getenv("PARVEL_BENCH_CONV"); all && std::string(all) == "all")
        for (const Shape& s : kOthers)
            registerShape(s);
    return true;
}();

} // namespace

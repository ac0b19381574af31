#include "DnnlNetwork.h"

#include "ArenaPlan.h"
#include "PageTouch.h"
#include "PlaneResize.h"
#include "PolyphaseConv.h"
#include "SingleOutputConv.h"
#include "WinogradConv.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <omp.h>
#include <oneapi/dnnl/dnnl.hpp>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace {

using dnnl::memory;
using Kind = NetworkGraph::Kind;
using Tag = memory::format_tag;
using Type = memory::data_type;

[[noreturn]] void fail(const std::string& text) {
    throw NetworkError(text);
}

memory::dims dims(const NetworkGraph::Shape& shape) {
    return {shape[0], shape[1], shape[2], shape[3]};
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<void, FreeDeleter>;

// With its pages in, on the team that will use it: the first forward would otherwise fault in
// each of them, tens of thousands, on its own time.
Buffer allocate(std::size_t bytes, int threads) {
    if (bytes == 0)
        return {};
    constexpr std::size_t alignment = ArenaPlan::kAlignment;
    void* p = std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment);
    if (!p)
        throw std::bad_alloc();
    touchPages(p, bytes, threads);
    return Buffer(p);
}

const char* tagName(Tag tag) {
    switch (tag) {
    case Tag::nhwc:
        return "nhwc";
    case Tag::nChw16c:
        return "nChw16c";
    case Tag::nChw8c:
        return "nChw8c";
    case Tag::nchw:
        return "nchw";
    default:
        return "other";
    }
}

} // namespace

struct DnnlNetwork::Impl {
    // A oneDNN primitive with its arguments, or one of our kernels, its buffers bound when it
    // was planned; both may use the shared scratch space.
    struct Step {
        dnnl::primitive primitive;
        std::unordered_map<int, memory> args;
        std::function<void(void* scratch)> kernel;
        std::string label; // what it is, for profile()
        double flops = 0.0;

        void run(dnnl::stream& stream, void* scratch) {
            if (kernel)
                kernel(scratch);
            else
                primitive.execute(stream, args);
        }
    };

    NetworkGraph::Shape inputShape{}, outputShape{};
    Precision precision = Precision::fp32;
    Kernels kernelChoice = Kernels::chosen;
    int threads = 1;
    Tag layout = Tag::nhwc;
    dnnl::engine engine{dnnl::engine::kind::cpu, 0};
    dnnl::stream stream{engine};
    std::vector<Step> steps;
    memory userInput, userOutput;
    Buffer arena, scratch;
    std::size_t arenaBytes = 0, scratchBytes = 0, weightBytes = 0;
    std::map<std::string, int> kernels; // implementation name -> primitives using it

    struct Builder;
    void build(NetworkGraph& graph, const StopToken& stop);
};

namespace {

// A primitive_attr is a handle: copies share one object, so each primitive gets its own.
dnnl::primitive_attr attributes(const dnnl::post_ops& ops = {}) {
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    attr.set_post_ops(ops);
    return attr;
}

bool reference(const dnnl::primitive_desc_base& pd) {
    return std::string(pd.impl_info_str()).rfind("ref", 0) == 0;
}

// Channels per block of a blocked layout, 0 for a plain one.
int blockOf(Tag tag) {
    return tag == Tag::nChw16c ? 16 : tag == Tag::nChw8c ? 8 : 0;
}

constexpr std::int64_t kMinWinogradPixels = 32 * 32;

} // namespace

// Plans the network in stages: element types, the layout, each convolution's kernel, the
// memory, then the primitives.
struct DnnlNetwork::Impl::Builder {
    Builder(Impl& network, NetworkGraph& fusedGraph, const StopToken& stopToken)
        : net(network)
        , graph(fusedGraph)
        , stop(stopToken) {}

    Impl& net;
    NetworkGraph& graph;
    const StopToken& stop; // looked at between layers: a build nobody waits for ends early
    const std::vector<NetworkGraph::Value>& values = graph.values;
    const std::vector<NetworkGraph::Layer>& layers = graph.layers;
    const int layerCount = int(graph.layers.size());
    Type activation = Type::f32;

    std::vector<int> producer, readers;
    // What each stage makes, in their order. Precision: the element type of every value.
    std::vector<Type> types;
    // Layout (net.layout, then these): descriptors of the values, then of temporaries the
    // kernels add.
    std::vector<memory::desc> descs;

    // Threads, the builder's own among them, that make oneDNN's convolutions at most.
    static constexpr int kMakers = 8;

    struct ConvPlan {
        dnnl::convolution_forward::primitive_desc pd; // none for our own kernels
        bool winograd = false;
        // A dilated convolution run undilated over the phases of its input, localIn and
        // localOut being the phases; where the input is in the kernel's blocks, its phases
        // are read in place (no localIn).
        std::optional<PolyphaseConv> phases;
        bool singleOutput = false; // our kernel for one output channel
        bool fusedResidual = false;
        // The residual added by a binary post-op, read where it lies: oneDNN's blocked bf16
        // kernel has no sum after a Relu.
        bool binaryResidual = false;
        // Where no kernel takes the network's layout (large dilations on small maps), the
        // convolution runs in its own, between reorders into these temporaries.
        int localIn = -1, localOut = -1;
        // The value of a max pooling of the output that our Winograd kernel writes beside it.
        int pooled = -1;
        // The value whose 2x upsampling, input channels [upsampledFirst, + its channels) of
        // the concatenation read, our Winograd kernel makes as it reads them.
        int upsampledFrom = -1, upsampledFirst = 0;
    };
    // Kernels: a plan per layer, for convolutions; for each pooling, the convolution that
    // writes it, and for each resizing the one that makes it as it reads it, or -1.
    std::vector<ConvPlan> convs;
    std::vector<int> pooledBy, upsampledBy;

    // Memory (and net.arena): every value's buffer in the arena and its memory there; the
    // concatenations whose parts are written in place, with the byte offset of every part in
    // the output and which parts are.
    struct Placement {
        ArenaPlan plan;
        std::vector<int> bufferOf;
        std::vector<memory> memories;
        std::vector<bool> inPlaceConcat;
        std::vector<std::vector<std::size_t>> partOffsets;
        std::vector<std::vector<bool>> partNested;
    };
    Placement placement;

    // Emission (and net.steps): the scratch space each step needs, shared by all.
    std::vector<std::pair<std::size_t, memory::desc>> scratchNeeds;
    std::size_t ownScratch = 0;

    // The stages, each reading what the ones before it made.
    void build() {
        activation = net.precision == Precision::bf16 ? Type::bf16 : Type::f32;
        net.inputShape = values[graph.input].shape;
        net.outputShape = values[graph.output].shape;
        producer.assign(values.size(), -1);
        for (int i = 0; i < layerCount; ++i)
            producer[layers[i].output] = i;
        readers = graph.readers();
        types = choosePrecision();
        net.layout = chooseLayout();
        descs = describeValues(net.layout);
        chooseKernels();
        placement = planMemory();
        makeConvolutions();
        emit();
    }

    // Layout, its second half: every value in the network's layout, in its element type.
    std::vector<memory::desc> describeValues(Tag layout) const {
        std::vector<memory::desc> result(values.size());
        const int block = blockOf(layout);
        for (std::size_t v = 0; v < values.size(); ++v) {
            const auto& shape = values[v].shape;
            // Blocks would pad a single channel sixteenfold.
            const Tag tag = block && shape[1] < block ? Tag::nchw : layout;
            result[v] = memory::desc(dims(shape), types[v], tag);
        }
        return result;
    }

    // Kernels: from the types and descriptors, each convolution's plan (`convs`); the
    // temporaries the plans need are added to `descs`, and the input's descriptor may
    // become the kernel's.
    void chooseKernels() {
        convs.assign(std::size_t(layerCount), {});
        for (int i = 0; i < layerCount; ++i)
            if (layers[i].kind == Kind::conv) {
                stopIfAsked();
                planConv(i);
            }
        pooledBy.assign(std::size_t(layerCount), -1);
        for (int i = 0; i < layerCount; ++i)
            if (const int conv = poolingConvolution(i); conv >= 0) {
                pooledBy[i] = conv;
                convs[conv].pooled = layers[i].output;
            }
        upsampledBy.assign(std::size_t(layerCount), -1);
        for (int i = 0; i < layerCount; ++i)
            upsampledBy[i] = upsamplingConvolution(i);
    }

    // The convolution that can make resizing i as it reads it, planned so: a 2x linear
    // upsampling of a value in our Winograd kernel's layout, read only by a concatenation
    // written in place, where it is whole blocks of channels, that only the convolution reads.
    // The model's decoders resize so before each of their convolutions: 3 ms of a forward on
    // twelve threads (Zen 5), writing maps four times their source's size that the
    // convolution then reads again.
    int upsamplingConvolution(int i) {
        const auto& resize = layers[i];
        const int up = resize.output, low = resize.inputs[0];
        const int block = WinogradConv::widestBlock();
        if (resize.kind != Kind::resize || readers[up] != 1 || !block ||
            descs[low] != blocked(low) || types[low] != types[up])
            return -1;
        const auto& from = values[low].shape;
        const auto& to = values[up].shape;
        if (to[2] != 2 * from[2] || to[3] != 2 * from[3] || from[1] % block != 0)
            return -1;
        const int concat = readerOf(up);
        if (concat < 0 || layers[concat].kind != Kind::concat || !concatInPlace(layers[concat]))
            return -1;
        const auto& parts = layers[concat].inputs;
        std::int64_t first = 0;
        for (std::size_t k = 0; parts[k] != up; ++k)
            first += values[parts[k]].shape[1];
        const int cat = layers[concat].output;
        const int conv = readers[cat] == 1 ? readerOf(cat) : -1;
        if (conv < 0 || layers[conv].kind != Kind::conv || layers[conv].inputs[0] != cat ||
            first % block != 0 || std::count(parts.begin(), parts.end(), up) != 1)
            return -1;
        ConvPlan& plan = convs[conv];
        if (!plan.winograd || plan.phases || plan.localIn >= 0 || plan.upsampledFrom >= 0)
            return -1;
        plan.upsampledFrom = low;
        plan.upsampledFirst = int(first);
        return conv;
    }

    // The first layer that reads `value`, or -1.
    int readerOf(int value) const {
        for (int i = 0; i < layerCount; ++i)
            if (std::count(layers[i].inputs.begin(), layers[i].inputs.end(), value) > 0 ||
                layers[i].residual == value)
                return i;
        return -1;
    }

    // The convolution that can write pooling i as it writes its own output: a 2x2 max pooling
    // by 2, unpadded but for ceil mode's end, of the output of our Winograd kernel in its
    // layout, which it does not read again. Measured alone, the model's poolings read their
    // inputs at about the memory's speed: 2.5 ms of a forward on twelve threads (Zen 5), a
    // third of it on the 512x512 map, where the convolution has just had the values in
    // registers.
    int poolingConvolution(int i) const {
        const auto& pool = layers[i];
        if (pool.kind != Kind::maxPool || pool.kernel != std::array<std::int64_t, 2>{2, 2} ||
            pool.strides != std::array<std::int64_t, 2>{2, 2} ||
            pool.padBegin != std::array<std::int64_t, 2>{0, 0})
            return -1;
        const int value = pool.inputs[0];
        const int conv = producer[value];
        if (conv < 0 || layers[conv].kind != Kind::conv || !convs[conv].winograd ||
            convs[conv].phases || convs[conv].localOut >= 0 || convs[conv].pooled >= 0 ||
            descs[value] != blocked(value) || descs[pool.output] != blocked(pool.output) ||
            types[pool.output] != types[value])
            return -1;
        const auto& from = values[value].shape;
        const auto& to = values[pool.output].shape;
        for (int axis = 2; axis < 4; ++axis)
            if (to[axis] != from[axis] / 2 && to[axis] != (from[axis] + 1) / 2)
                return -1;
        return conv;
    }

    void stopIfAsked() const {
        if (stop.stopRequested())
            throw Stopped();
    }

    // The activations are in the network's precision, but for two ends kept in fp32. The
    // layers after the last convolution, so that the final Sigmoid sees the convolution's
    // full-precision sum. And the input, 8-bit pixel data that bf16's 8 bits of mantissa
    // would round, where only convolutions read it (they see three channels: a small cost).
    // Every other layer keeps the type of its input. Precision: from the graph, the element
    // type of every value.
    std::vector<Type> choosePrecision() const {
        int lastConv = -1;
        for (int v = graph.output; v >= 0;) {
            const int p = producer[v];
            if (p >= 0 && layers[p].kind == Kind::conv)
                lastConv = p;
            if (p < 0 || layers[p].kind == Kind::conv || layers[p].inputs.size() != 1)
                break;
            v = layers[p].inputs[0];
        }
        bool onlyConvolutions = true;
        for (const auto& layer : layers)
            if (layer.kind != Kind::conv &&
                std::count(layer.inputs.begin(), layer.inputs.end(), graph.input) > 0)
                onlyConvolutions = false;
        std::vector<Type> result(values.size(), activation);
        result[graph.input] = onlyConvolutions ? Type::f32 : activation;
        for (int i = 0; i < layerCount; ++i) {
            const auto& layer = layers[i];
            if (layer.kind == Kind::conv)
                result[layer.output] = i == lastConv ? Type::f32 : activation;
            else
                result[layer.output] = result[layer.inputs[0]];
        }
        return result;
    }

    // A convolution computes in the type of its input.
    Type computeType(const NetworkGraph::Layer& layer) const { return types[layer.inputs[0]]; }

    // Winograd where it applies in fp32 (oneDNN has it for fp32 only): F(4x4, 3x3) does a
    // quarter of the multiplications of a 3x3 convolution. Its transforms cost per input
    // channel and its saving per pair of channels, so with few channels direct is faster;
    // on small maps its fourfold weights cost more memory than the time they save.
    std::vector<dnnl::algorithm> algorithms(const NetworkGraph::Layer& layer) const {
        const auto& in = values[layer.inputs[0]].shape;
        const auto& out = values[layer.output].shape;
        const bool enoughChannels = in[1] >= 64 || (in[1] >= 32 && out[1] >= 64);
        std::vector<dnnl::algorithm> result;
        if (computeType(layer) == Type::f32 && layer.kernel == std::array<std::int64_t, 2>{3, 3} &&
            layer.strides == std::array<std::int64_t, 2>{1, 1} &&
            layer.dilations == std::array<std::int64_t, 2>{1, 1} && enoughChannels &&
            out[2] * out[3] >= kMinWinogradPixels)
            result.push_back(dnnl::algorithm::convolution_winograd);
        result.push_back(dnnl::algorithm::convolution_direct);
        return result;
    }

    // How a convolution adds its residual: not at all (a separate sum, or none), by a sum
    // post-op into what its output holds, or by a binary post-op reading the residual.
    enum class Residual { none, sum, binary };

    std::optional<dnnl::convolution_forward::primitive_desc>
    convolution(const NetworkGraph::Layer& layer, dnnl::algorithm algorithm,
                const memory::desc& source, const memory::desc& target,
                Residual residual = Residual::none) const {
        const auto& in = values[layer.inputs[0]].shape;
        const auto& out = values[layer.output].shape;
        const memory::dims weights{out[1], in[1], layer.kernel[0], layer.kernel[1]};
        const dnnl::convolution_forward::desc desc(
            dnnl::prop_kind::forward_inference, algorithm, source,
            memory::desc(weights, computeType(layer), Tag::any),
            memory::desc({out[1]}, Type::f32, Tag::x), target, {layer.strides[0], layer.strides[1]},
            {layer.dilations[0] - 1, layer.dilations[1] - 1},
            {layer.padBegin[0], layer.padBegin[1]}, {layer.padEnd[0], layer.padEnd[1]});
        dnnl::post_ops ops;
        if (layer.relu)
            ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
        if (residual == Residual::sum)
            ops.append_sum(1.0f);
        else if (residual == Residual::binary)
            ops.append_binary(dnnl::algorithm::binary_add, descs[layer.residual]);
        dnnl::convolution_forward::primitive_desc pd(desc, attributes(ops), net.engine, true);
        if (!pd)
            return std::nullopt;
        // oneDNN offers the 2x2-tile variant first; the 4x4 one saves more multiplications.
        // (A primitive_desc is a handle too, and next_impl() moves it: search in another.)
        if (algorithm == dnnl::algorithm::convolution_winograd) {
            dnnl::convolution_forward::primitive_desc larger(desc, attributes(ops), net.engine);
            do {
                if (std::string(larger.impl_info_str()).find("4x3") != std::string::npos)
                    return larger;
            } while (larger.next_impl());
        }
        return pd;
    }

    // Layout, its first half: a blocked layout wherever the costliest convolution has a
    // kernel for it with the algorithm it will run, else the layout that kernel wants. In a
    // blocked layout the parts of a concatenation are written in place; in nhwc each is
    // copied, and the copies took 5 % of a bf16 forward (two cores, Zen 5) where oneDNN's
    // blocked bf16 kernel ran as fast as its nhwc one.
    Tag chooseLayout() const {
        const NetworkGraph::Layer* costliest = nullptr;
        double most = -1.0;
        for (const auto& layer : layers)
            if (layer.kind == Kind::conv) {
                const double cost =
                    double(values[layer.output].elements()) * double(layer.weights.size());
                if (cost > most) {
                    most = cost;
                    costliest = &layer;
                }
            }
        if (!costliest)
            return Tag::nhwc;
        const auto& in = values[costliest->inputs[0]].shape;
        const auto& out = values[costliest->output].shape;
        for (const auto algorithm : algorithms(*costliest)) {
            for (const Tag tag : {Tag::nChw16c, Tag::nChw8c}) {
                const auto blocked =
                    convolution(*costliest, algorithm, memory::desc(dims(in), activation, tag),
                                memory::desc(dims(out), activation, tag));
                if (blocked && !reference(*blocked))
                    return tag;
            }
            const auto pd =
                convolution(*costliest, algorithm, memory::desc(dims(in), activation, Tag::any),
                            memory::desc(dims(out), activation, Tag::any));
            if (!pd)
                continue;
            for (const Tag tag : {Tag::nhwc, Tag::nChw16c, Tag::nChw8c, Tag::nchw})
                if (pd->src_desc() == memory::desc(dims(in), activation, tag))
                    return tag;
        }
        return Tag::nhwc;
    }

    int temporary(const memory::desc& desc) {
        descs.push_back(desc);
        return int(descs.size()) - 1;
    }

    // The first kernel that is not a reference one, trying in turn: Winograd before direct,
    // the residual sum fused before a separate one, the network's layout before the
    // kernel's own. A reference kernel is the last resort.
    // 16 or 8 for an fp32 value in nChw16c or nChw8c, 1 in nchw, else 0.
    int blockOrPlain(int value) const {
        const memory::dims d = dims(values[value].shape);
        return descs[value] == memory::desc(d, Type::f32, Tag::nChw16c)  ? 16
               : descs[value] == memory::desc(d, Type::f32, Tag::nChw8c) ? 8
               : descs[value] == memory::desc(d, Type::f32, Tag::nchw)   ? 1
                                                                         : 0;
    }

    // The layout of our Winograd kernel on this processor: nChw16c with AVX-512, else nChw8c.
    static Tag winogradTag() {
        return WinogradConv::widestBlock() == 16 ? Tag::nChw16c : Tag::nChw8c;
    }

    // A value in our Winograd kernel's layout, in its own element type.
    memory::desc blocked(int value) const {
        return memory::desc(dims(values[value].shape), types[value], winogradTag());
    }

    // Our Winograd kernel where it applies: 3x3, stride 1, undilated, fp32 (or bf16, with
    // AVX-512) on both sides, in its layout (Kernels::ours: any layout, through reorders), and
    // where it wins.
    bool winograd(const NetworkGraph::Layer& layer) const {
        const int in = layer.inputs[0];
        const Type type = types[in];
        if (net.kernelChoice == Kernels::oneDnn || !WinogradConv::widestBlock() ||
            layer.kernel != std::array<std::int64_t, 2>{3, 3} ||
            layer.strides != std::array<std::int64_t, 2>{1, 1} ||
            layer.dilations != std::array<std::int64_t, 2>{1, 1} || types[layer.output] != type ||
            !(type == Type::f32 || (type == Type::bf16 && WinogradConv::widestBlock() == 16)))
            return false;
        // Anywhere for tests, by way of reorders where the network's layout is not the kernel's.
        if (net.kernelChoice == Kernels::ours)
            return true;
        if (descs[in] != blocked(in) || descs[layer.output] != blocked(layer.output))
            return false;
        const auto& out = values[layer.output].shape;
        return winogradWins(values[in].shape[1], out[1], out[2] * out[3], type == Type::bf16);
    }

    // Measured one layer at a time on the model's shapes (bench_conv.cpp) on Zen 3, ours took
    // 0.25-0.7x oneDNN's direct time at two cores and 0.25-0.8x at eleven, down to 16 channels
    // in and out; but its weights are 4x the direct ones, and on maps below 64x64 the time
    // saved is small for them (at two cores: 64x64 maps save 2.4-3.4 ms per MiB more, 32x32
    // ones 0.5-0.9, 16x16 ones 0.2; at eleven cores 1024 -> 512 and 512 -> 512 at 32x32 win
    // 0.85x and lose 1.01x). The model's maps of 64x64 and more cost 100 MiB more weights.
    // With AVX-512 (nChw16c, Zen 5, two cores), against oneDNN's own Winograd: ours took
    // 0.6-0.9x its time on 512x512 and 256x256 maps and 1.0-1.4x on smaller ones, whose many
    // channels make the weights the larger part. On the forward, ours on 256x256 and up took
    // 368-382 ms against 428-457 without it; on 128x128 and up, 388-398. In bf16 it reads and
    // writes bf16 and computes in fp32, against oneDNN's direct bf16 kernel: the bf16 forward
    // took 360-362 ms against 389-398 (on 512x512 only, 369-390); on twelve threads the rounds
    // were too noisy to tell it from without. On maps of 64x64 and 128x128 with at most 128
    // input channels and 32768 weights a position, ours won too, step by step in the forward:
    // 31.6 against 25.7 ms at two cores, 10.4 against 8.0 at twelve threads (64 -> 32 on 64x64
    // 0.25 against 0.07 ms, where oneDNN's kernel took as long as on two cores). With more
    // input channels, or on 32x32 maps, they lost. Not in bf16, where oneDNN's direct kernel
    // is the other side: the bf16 forward on thirteen cores was no faster. Where ours runs in
    // phases (many channels on small maps; 16x16 and up) it won as well: the layers of 64x64
    // and less took 88.2 against 120.1 ms at two cores and 23.8 against 29.6 at twelve
    // threads, the dilated ones now over their phases, whose splits and merges are counted.
    static bool winogradWins(std::int64_t channels, std::int64_t outputs, std::int64_t pixels,
                             bool bf16 = false) {
        if (channels < 16 || outputs < 16)
            return false;
        if (WinogradConv::widestBlock() != 16)
            return pixels >= 64 * 64;
        return pixels >= 256 * 256 ||
               (!bf16 && pixels >= 64 * 64 && channels <= 128 && channels * outputs <= 128 * 256) ||
               (!bf16 && pixels >= 16 * 16 &&
                WinogradConv::runsInPhases(channels, outputs, (pixels + 15) / 16));
    }

    // A dilated 3x3 as Winograd over its input's phases, where Winograd wins for the phases
    // (the rule above, over all phases' pixels), or where oneDNN has only its gemm kernel for
    // the dilated convolution (`slowDilated`; Kernels::ours: always). Measured on the model's
    // forward: over the phases oneDNN's direct kernel lost to its own dilated ones everywhere
    // (two cores: d2 85 against 62 ms, d4 95 against 76, d8 40 against 25), so only Winograd
    // takes them. Winograd won, with 3 ms of splits and merges at eleven cores: d2 8.5 against
    // oneDNN's direct 9.6 ms, d4 7.8 and d8 3.2 against its gemm 14.7 and 4.9 (two cores: 45
    // against 62, 43 and 19 against 76 and 25). The gemm ones cost 80 MiB more weights on the
    // model; d2's would cost 70 MiB more for 1 ms.
    bool planPolyphase(int i, bool slowDilated) {
        const auto& layer = layers[i];
        const int in = layer.inputs[0];
        if (net.kernelChoice == Kernels::oneDnn || !WinogradConv::widestBlock() ||
            layer.kernel != std::array<std::int64_t, 2>{3, 3} ||
            layer.dilations == std::array<std::int64_t, 2>{1, 1} ||
            layer.strides != std::array<std::int64_t, 2>{1, 1} || !blockOrPlain(in) ||
            !blockOrPlain(layer.output) || types[in] != Type::f32 ||
            types[layer.output] != Type::f32 ||
            (layer.residual >= 0 && descs[layer.residual] != descs[layer.output]))
            return false;
        const auto& shape = values[in].shape;
        const auto& out = values[layer.output].shape;
        const PolyphaseConv::Axis y(int(shape[2]), int(layer.padBegin[0]), int(layer.dilations[0]),
                                    3, int(out[2]));
        const PolyphaseConv::Axis x(int(shape[3]), int(layer.padBegin[1]), int(layer.dilations[1]),
                                    3, int(out[3]));
        const PolyphaseConv phases{int(shape[0]),
                                   int(shape[1]),
                                   int(out[1]),
                                   blockOrPlain(in),
                                   blockOrPlain(layer.output),
                                   WinogradConv::widestBlock(),
                                   y,
                                   x};
        if (net.kernelChoice != Kernels::ours && !slowDilated &&
            !winogradWins(shape[1], out[1],
                          std::int64_t(phases.phases()) * y.phaseOut * x.phaseOut))
            return false;
        ConvPlan& conv = convs[i];
        conv.winograd = true;
        conv.phases = phases;
        // Where the input is in the kernel's blocks, the kernel reads the phases from it in
        // place: split first, they took 0.7-0.9 ms of a forward on twelve threads (Zen 5) and
        // as much on two cores, a copy at the memory's speed. Where the output is too, it
        // writes them in place, adding the residual: merged after, 0.3-0.4 ms.
        const bool inPlace = blockOrPlain(in) == WinogradConv::widestBlock();
        if (!inPlace)
            conv.localIn = temporary(memory::desc(
                {phases.phases(), shape[1], y.phaseSize, x.phaseSize}, Type::f32, winogradTag()));
        if (!inPlace || blockOrPlain(layer.output) != WinogradConv::widestBlock())
            conv.localOut = temporary(memory::desc(
                {phases.phases(), out[1], y.phaseOut, x.phaseOut}, Type::f32, winogradTag()));
        conv.fusedResidual = layer.residual >= 0; // the kernel or the merge adds it
        return true;
    }

    // One output channel from nChw8c or nChw16c: ours, 4-8x oneDNN's time on the model's
    // 64 -> 1 with AVX2; with AVX-512 (Zen 5, two cores) 3.5 ms against the 14.8 of oneDNN's
    // Winograd, which pads the output to 16 channels.
    // In bf16 (nChw16c) it reads bf16 and sums in fp32: 2.7 ms against 6.1 for oneDNN's kernel.
    bool singleOutput(const NetworkGraph::Layer& layer) const {
        const int in = blockOrPlain(layer.inputs[0]);
        return net.kernelChoice != Kernels::oneDnn && WinogradConv::widestBlock() &&
               values[layer.output].shape[1] == 1 && layer.residual < 0 &&
               layer.strides == std::array<std::int64_t, 2>{1, 1} &&
               layer.dilations == std::array<std::int64_t, 2>{1, 1} &&
               (in == 8 || in == 16 || bf16Blocked(layer.inputs[0])) &&
               blockOrPlain(layer.output) == 1;
    }

    bool bf16Blocked(int value) const {
        return descs[value] == memory::desc(dims(values[value].shape), Type::bf16, Tag::nChw16c);
    }

    void planConv(int i) {
        const auto& layer = layers[i];
        const int in = layer.inputs[0];
        if (singleOutput(layer)) {
            convs[i].singleOutput = true;
            return;
        }
        if (planPolyphase(i, false))
            return;
        if (winograd(layer)) {
            ConvPlan& conv = convs[i];
            conv.winograd = true;
            if (descs[in] != blocked(in))
                conv.localIn = temporary(blocked(in));
            if (descs[layer.output] != blocked(layer.output))
                conv.localOut = temporary(blocked(layer.output));
            conv.fusedResidual = layer.residual >= 0 && conv.localOut < 0 &&
                                 descs[layer.residual] == descs[layer.output];
            return;
        }
        const bool ownInput = in == graph.input && readers[in] == 1;
        struct Candidate {
            dnnl::algorithm algorithm;
            Residual residual;
            bool anySource, anyTarget;
        };
        std::vector<Candidate> candidates;
        for (const auto& [anySource, anyTarget] :
             {std::pair{false, false}, std::pair{false, true}, std::pair{true, true}})
            for (const auto algorithm : algorithms(layer)) {
                if (layer.residual >= 0 && !anyTarget)
                    for (const Residual residual : {Residual::sum, Residual::binary})
                        candidates.push_back({algorithm, residual, anySource || ownInput, false});
                candidates.push_back({algorithm, Residual::none, anySource || ownInput, anyTarget});
            }
        std::optional<std::pair<dnnl::convolution_forward::primitive_desc, Candidate>> chosen;
        for (const Candidate& c : candidates) {
            const memory::desc source =
                c.anySource ? memory::desc(dims(values[in].shape), types[in], Tag::any) : descs[in];
            // An fp32 convolution writes fp32; a reorder then stores it as the value's type.
            const Type targetType =
                computeType(layer) == Type::f32 ? Type::f32 : types[layer.output];
            const memory::desc target =
                c.anyTarget ? memory::desc(dims(values[layer.output].shape), targetType, Tag::any)
                            : descs[layer.output];
            auto pd = convolution(layer, c.algorithm, source, target, c.residual);
            if (!pd)
                continue;
            const bool good = !reference(*pd);
            if (good || !chosen)
                chosen.emplace(std::move(*pd), c);
            if (good)
                break;
        }
        if (!chosen)
            fail("convolution " + layer.name + " has no kernel");
        if (std::string(chosen->first.impl_info_str()).find("gemm") != std::string::npos &&
            planPolyphase(i, true))
            return;
        auto& [pd, candidate] = *chosen;
        ConvPlan& conv = convs[i];
        conv.fusedResidual = candidate.residual != Residual::none;
        conv.binaryResidual = candidate.residual == Residual::binary;
        if (ownInput)
            descs[in] = pd.src_desc();
        else if (pd.src_desc() != descs[in])
            conv.localIn = temporary(pd.src_desc());
        if (pd.dst_desc() != descs[layer.output])
            conv.localOut = temporary(pd.dst_desc());
        conv.pd = std::move(pd);
    }

    // Whether the parts of a concatenation can be written straight into its output: with one
    // image in a blocked layout, a run of whole channel blocks is one contiguous range.
    bool concatInPlace(const NetworkGraph::Layer& layer) const {
        const int block = blockOf(net.layout);
        if (!block || values[layer.output].shape[0] != 1 ||
            descs[layer.output] !=
                memory::desc(dims(values[layer.output].shape), types[layer.output], net.layout))
            return false;
        for (std::size_t k = 0; k < layer.inputs.size(); ++k) {
            const int part = layer.inputs[k];
            if (descs[part] !=
                    memory::desc(dims(values[part].shape), types[layer.output], net.layout) ||
                (k + 1 < layer.inputs.size() && values[part].shape[1] % block != 0))
                return false;
        }
        return true;
    }

    // Memory: from the descriptors and the kernels' plans, each value's place in one arena
    // by its lifetime, outputs taking over inputs they overwrite and concatenations' parts
    // written in place.
    Placement planMemory() {
        Placement result;
        // Plain references: a lambda below takes some, which clang before 16 refuses of
        // structured bindings.
        ArenaPlan& plan = result.plan;
        std::vector<int>& bufferOf = result.bufferOf;
        std::vector<memory>& memories = result.memories;
        std::vector<bool>& inPlaceConcat = result.inPlaceConcat;
        auto& partOffsets = result.partOffsets;
        auto& partNested = result.partNested;
        const int count = int(descs.size());
        // Times: 0 the input reorder, i + 1 layer i, layers + 1 the output reorder.
        std::vector<int> first(count, -1), last(count, -1);
        first[graph.input] = 0;
        for (int i = 0; i < layerCount; ++i) {
            const auto& layer = layers[i];
            first[layer.output] = i + 1;
            for (const int in : layer.inputs)
                last[in] = std::max(last[in], i + 1);
            if (layer.residual >= 0)
                last[layer.residual] = std::max(last[layer.residual], i + 1);
            if (layer.kind == Kind::conv)
                for (const int local : {convs[i].localIn, convs[i].localOut})
                    if (local >= 0)
                        first[local] = last[local] = i + 1;
        }
        last[graph.output] = layerCount + 1;
        // A pooling its convolution writes lives from there.
        for (int i = 0; i < layerCount; ++i)
            if (pooledBy[i] >= 0)
                first[layers[i].output] = pooledBy[i] + 1;
        // An upsampling its convolution makes is read from its source there.
        for (int i = 0; i < layerCount; ++i)
            if (upsampledBy[i] >= 0)
                last[layers[i].inputs[0]] = std::max(last[layers[i].inputs[0]], upsampledBy[i] + 1);

        inPlaceConcat.assign(layerCount, false);
        std::vector<bool> concatPart(count, false);
        for (int i = 0; i < layerCount; ++i)
            if (layers[i].kind == Kind::concat && concatInPlace(layers[i])) {
                inPlaceConcat[i] = true;
                for (const int part : layers[i].inputs)
                    concatPart[part] = true;
            }

        // A value takes over the buffer of an input it overwrites (the residual of a fused
        // sum, the input of an elementwise layer) where that input is read for the last
        // time. Parts of a concatenation are never overwritten: the concatenation still holds
        // them.
        bufferOf.assign(count, -1);
        auto own = [&](int v) { bufferOf[v] = plan.add(descs[v].get_size(), first[v], last[v]); };
        own(graph.input);
        for (int i = 0; i < layerCount; ++i) {
            const auto& layer = layers[i];
            const int out = layer.output;
            int reuse = -1;
            if (layer.kind == Kind::conv && layer.residual >= 0 && convs[i].fusedResidual &&
                !convs[i].binaryResidual && convs[i].localOut < 0)
                reuse = layer.residual;
            else if (operatorOf(layer.kind).overwritesInput)
                reuse = layer.inputs[0];
            // A convolution cannot write over what it reads.
            const bool ownSource = layer.kind == Kind::conv && reuse == layer.inputs[0];
            if (reuse >= 0 && reuse != graph.input && !ownSource && last[reuse] == i + 1 &&
                !concatPart[reuse] && descs[reuse] == descs[out]) {
                bufferOf[out] = bufferOf[reuse];
                plan.extend(bufferOf[out], descs[out].get_size(), first[out], last[out]);
            } else {
                own(out);
            }
            if (layer.kind == Kind::conv)
                for (const int local : {convs[i].localIn, convs[i].localOut})
                    if (local >= 0)
                        own(local);
        }

        // Parts go into their concatenation at the offset of their first channel block;
        // a part that cannot (the input, a part of another concatenation, a part given
        // twice) is copied there.
        partOffsets.assign(layerCount, {});
        partNested.assign(layerCount, {});
        for (int i = 0; i < layerCount; ++i) {
            if (!inPlaceConcat[i])
                continue;
            const auto& layer = layers[i];
            const auto& shape = values[layer.output].shape;
            const std::size_t channelBytes =
                std::size_t(shape[2] * shape[3]) * memory::data_type_size(types[layer.output]);
            std::size_t channel = 0;
            for (std::size_t k = 0; k < layer.inputs.size(); ++k) {
                const int part = layer.inputs[k];
                const std::size_t offset = channel * channelBytes;
                channel += std::size_t(values[part].shape[1]);
                const bool repeated =
                    std::count(layer.inputs.begin(), layer.inputs.end(), part) > 1;
                partOffsets[i].push_back(offset);
                partNested[i].push_back(part != graph.input && !repeated &&
                                        plan.nest(bufferOf[part], bufferOf[layer.output], offset));
            }
        }

        net.arenaBytes = plan.place();
        stopIfAsked();
        net.arena = allocate(net.arenaBytes, net.threads);
        memories.resize(count);
        for (int v = 0; v < count; ++v)
            if (bufferOf[v] >= 0)
                memories[v] =
                    memory(descs[v], net.engine,
                           static_cast<char*>(net.arena.get()) + plan.offset(bufferOf[v]));
        return result;
    }

    void addKernel(const std::string& name, std::size_t scratchBytes,
                   std::function<void(void*)> kernel) {
        ++net.kernels[name];
        ownScratch = std::max(ownScratch, scratchBytes);
        Impl::Step step;
        step.kernel = std::move(kernel);
        step.label = name;
        net.steps.push_back(std::move(step));
    }

    static const char* kindName(dnnl::primitive::kind kind) {
        using K = dnnl::primitive::kind;
        switch (kind) {
        case K::reorder:
            return "reorder";
        case K::concat:
            return "concat";
        case K::convolution:
            return "conv";
        case K::pooling:
        case K::pooling_v2:
            return "pooling";
        case K::resampling:
            return "resampling";
        case K::eltwise:
            return "eltwise";
        case K::binary:
            return "sum";
        default:
            return "other";
        }
    }

    // The last step is layer i's convolution: its label by shape and kernel, its FLOPs those
    // of the direct sum.
    void labelConv(int i, const std::string& kernel) {
        const auto& layer = layers[i];
        const auto& in = values[layer.inputs[0]].shape;
        const auto& out = values[layer.output].shape;
        auto& step = net.steps.back();
        step.label = "conv " + std::to_string(layer.kernel[0]) + "x" +
                     std::to_string(layer.kernel[1]) + " s" + std::to_string(layer.strides[0]) +
                     " d" + std::to_string(layer.dilations[0]) + " " + kernel;
        step.flops = 2.0 * double(out[0] * out[1] * out[2] * out[3]) * double(in[1]) *
                     double(layer.kernel[0] * layer.kernel[1]);
    }

    void add(dnnl::primitive primitive, const dnnl::primitive_desc_base& pd,
             std::unordered_map<int, memory> args) {
        const bool reorder = pd.get_kind() == dnnl::primitive::kind::reorder;
        ++net.kernels[std::string(reorder ? "reorder:" : "") + pd.impl_info_str()];
        const memory::desc need = pd.scratchpad_desc();
        if (need.get_size() > 0)
            scratchNeeds.emplace_back(net.steps.size(), need);
        net.steps.push_back({std::move(primitive),
                             std::move(args),
                             {},
                             std::string(kindName(pd.get_kind())) + " " + pd.impl_info_str()});
    }

    void copy(const memory& from, const memory& to) {
        const dnnl::reorder::primitive_desc pd(net.engine, from.get_desc(), net.engine,
                                               to.get_desc(), attributes());
        add(dnnl::reorder(pd), pd, {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, to}});
    }

    void sum(const memory& a, const memory& b, const memory& to) {
        const dnnl::binary::desc desc(dnnl::algorithm::binary_add, a.get_desc(), b.get_desc(),
                                      to.get_desc());
        const dnnl::binary::primitive_desc pd(desc, attributes(), net.engine);
        add(dnnl::binary(pd), pd, {{DNNL_ARG_SRC_0, a}, {DNNL_ARG_SRC_1, b}, {DNNL_ARG_DST, to}});
    }

    static float* data(const memory& m) { return static_cast<float*>(m.get_data_handle()); }

    // Sizes and padding for our kernels, from the dimensions of what they read and write.
    template <typename Geometry>
    static Geometry geometry(const memory::dims& in, const memory::dims& out,
                             const std::array<std::int64_t, 2>& padBegin) {
        Geometry g;
        g.images = int(in[0]);
        g.channels = int(in[1]);
        g.height = int(in[2]);
        g.width = int(in[3]);
        g.outHeight = int(out[2]);
        g.outWidth = int(out[3]);
        g.padTop = int(padBegin[0]);
        g.padLeft = int(padBegin[1]);
        return g;
    }

    // Our Winograd kernel from `source` to `target`, adding `residual` where it is not null;
    // the layer's padding, or none where it runs over prepared phases.
    void emitWinograd(int i, const memory& source, const memory* residual, const memory& target) {
        auto& layer = graph.layers[i];
        const auto& phases = convs[i].phases;
        auto g = geometry<WinogradConv::Geometry>(
            source.get_desc().dims(), target.get_desc().dims(),
            phases ? std::array<std::int64_t, 2>{} : layer.padBegin);
        if (phases && convs[i].localIn < 0) {
            g.images = phases->phases();
            g.height = phases->y().phaseSize;
            g.width = phases->x().phaseSize;
            g.inPlace = {phases->y().dilation, phases->x().dilation, phases->y().size,
                         phases->x().size,     phases->y().first,    phases->x().first};
            if (convs[i].localOut < 0) {
                g.outHeight = phases->y().phaseOut;
                g.outWidth = phases->x().phaseOut;
                g.inPlace.output = true;
                g.inPlace.padY = phases->y().pad;
                g.inPlace.padX = phases->x().pad;
                g.inPlace.outHeight = phases->y().outSize;
                g.inPlace.outWidth = phases->x().outSize;
            }
        }
        g.outputs = int(target.get_desc().dims()[1]);
        g.block = WinogradConv::widestBlock();
        g.bf16 = source.get_desc().data_type() == Type::bf16;
        const int pooling = convs[i].pooled;
        if (pooling >= 0) {
            g.pooledHeight = int(values[pooling].shape[2]);
            g.pooledWidth = int(values[pooling].shape[3]);
        }
        const int low = convs[i].upsampledFrom;
        if (low >= 0) {
            g.upsampledFirst = convs[i].upsampledFirst;
            g.upsampled = int(values[low].shape[1]);
        }
        const auto conv = std::make_shared<const WinogradConv>(
            g, layer.weights.data(), layer.bias.empty() ? nullptr : layer.bias.data(), layer.relu,
            net.threads);
        std::vector<float>().swap(layer.weights);
        net.weightBytes += conv->weightBytes();
        const void* from = source.get_data_handle();
        const void* add = residual ? residual->get_data_handle() : nullptr;
        void* to = target.get_data_handle();
        void* pooled = pooling >= 0 ? placement.memories[pooling].get_data_handle() : nullptr;
        const void* up = low >= 0 ? placement.memories[low].get_data_handle() : nullptr;
        const std::string name =
            std::string(g.block == 16 ? "winograd_4x3:avx512" : "winograd_4x3:avx2") +
            (up ? "+up" : "") + (pooled ? "+pool" : "") + (phases ? "+phases" : "");
        addKernel(name, conv->scratchBytes(), [conv, from, add, to, pooled, up](void* scratch) {
            conv->run(from, add, to, scratch, pooled, up);
        });
        labelConv(i, name);
    }

    // A oneDNN convolution made ready to emit: its kernel and its weights in the kernel's
    // layout.
    struct Made {
        std::optional<dnnl::convolution_forward> primitive;
        memory weights, bias;
    };
    // Per layer, for the convolutions oneDNN runs.
    std::vector<Made> made;

    bool runsOnOneDnn(int i) const {
        const ConvPlan& conv = convs[i];
        return layers[i].kind == Kind::conv && !conv.singleOutput && !conv.phases && !conv.winograd;
    }

    // Each of those convolutions' kernel generated and its weights reordered, on several
    // threads at once: one after another, they were a third of the engine's building. Every
    // thread reorders on one core, the others each on a stream of their own, so that no
    // other OpenMP team comes to be, and the forward's team sleeps: each kernel's code
    // changes the process's mappings, which interrupts every core one of its threads spins on.
    void makeConvolutions() {
        made.assign(std::size_t(layerCount), {});
        std::vector<int> todo;
        for (int i = 0; i < layerCount; ++i)
            if (runsOnOneDnn(i))
                todo.push_back(i);
        std::atomic<std::size_t> next = 0;
        std::mutex failed;
        std::exception_ptr failure;
        const auto keep = [&](std::exception_ptr error) {
            const std::lock_guard lock(failed);
            if (!failure)
                failure = std::move(error);
        };
        const auto work = [&](dnnl::stream& stream) {
            for (std::size_t k = next++; k < todo.size(); k = next++) {
                if (stop.stopRequested())
                    return;
                const int i = todo[k];
                try {
                    makeConvolution(i, stream);
                } catch (const dnnl::error& e) {
                    return keep(std::make_exception_ptr(
                        NetworkError("layer " + layers[i].name + " cannot be built: " + e.what())));
                } catch (...) {
                    return keep(std::current_exception());
                }
            }
        };
        const int helpers =
            std::clamp(std::min(net.threads, kMakers) - 1, 0, std::max(0, int(todo.size()) - 1));
        std::vector<std::thread> threads;
        try {
            for (int t = 0; t < helpers; ++t)
                threads.emplace_back([&] {
                    omp_set_num_threads(1);
                    try {
                        dnnl::stream own(net.engine);
                        work(own);
                    } catch (...) {
                        keep(std::current_exception());
                    }
                });
        } catch (const std::system_error&) {
            // No thread to be had: the ones there are do the rest.
        }
        omp_set_num_threads(1);
        work(net.stream);
        omp_set_num_threads(net.threads);
        for (auto& thread : threads)
            thread.join();
        if (failure)
            std::rethrow_exception(failure);
        stopIfAsked();
    }

    void makeConvolution(int i, dnnl::stream& stream) {
        auto& layer = graph.layers[i];
        const auto& pd = convs[i].pd;
        Made& conv = made[std::size_t(i)];
        // The weights in the layout the kernel wants, once; the graph's copy goes.
        memory given(memory::desc(pd.weights_desc().dims(), Type::f32, Tag::oihw), net.engine,
                     layer.weights.data());
        conv.weights = memory(pd.weights_desc(), net.engine);
        dnnl::reorder(given, conv.weights).execute(stream, given, conv.weights);
        conv.bias = memory(pd.bias_desc(), net.engine);
        auto* biasData = static_cast<float*>(conv.bias.get_data_handle());
        const auto outputs = values[layer.output].shape[1];
        for (std::int64_t o = 0; o < outputs; ++o)
            biasData[o] = layer.bias.empty() ? 0.0f : layer.bias[std::size_t(o)];
        stream.wait();
        std::vector<float>().swap(layer.weights);
        conv.primitive.emplace(pd);
    }

    // oneDNN's convolution from `source` to `target`; a fused sum adds what `target` holds,
    // a binary post-op the residual where it lies.
    void emitPrimitive(int i, const memory& source, const memory& target) {
        const auto& pd = convs[i].pd;
        Made& conv = made[std::size_t(i)];
        net.weightBytes += pd.weights_desc().get_size() + pd.bias_desc().get_size();
        std::unordered_map<int, memory> args{{DNNL_ARG_SRC, source},
                                             {DNNL_ARG_WEIGHTS, conv.weights},
                                             {DNNL_ARG_BIAS, conv.bias},
                                             {DNNL_ARG_DST, target}};
        if (convs[i].binaryResidual) {
            const auto& layer = layers[i];
            const int index = layer.relu ? 1 : 0; // after the Relu's post-op
            args[DNNL_ARG_ATTR_MULTIPLE_POST_OP(index) | DNNL_ARG_SRC_1] =
                placement.memories[layer.residual];
        }
        add(std::move(*conv.primitive), pd, std::move(args));
        conv = {};
        labelConv(i, pd.impl_info_str());
    }

    void emitSingleOutput(int i) {
        auto& layer = graph.layers[i];
        auto g = geometry<SingleOutputConv::Geometry>(
            dims(values[layer.inputs[0]].shape), dims(values[layer.output].shape), layer.padBegin);
        g.kernelHeight = int(layer.kernel[0]);
        g.kernelWidth = int(layer.kernel[1]);
        g.bf16 = bf16Blocked(layer.inputs[0]);
        g.inBlock = g.bf16 ? 16 : blockOrPlain(layer.inputs[0]);
        const auto conv = std::make_shared<const SingleOutputConv>(
            g, layer.weights.data(), layer.bias.empty() ? 0.0f : layer.bias[0], layer.relu);
        std::vector<float>().swap(layer.weights);
        net.weightBytes += conv->weightBytes();
        const void* from = placement.memories[layer.inputs[0]].get_data_handle();
        float* to = data(placement.memories[layer.output]);
        addKernel("single_output:avx2", 0, [conv, from, to](void*) { conv->run(from, to); });
        labelConv(i, "single_output:avx2");
    }

    void emitConv(int i) {
        const auto& layer = layers[i];
        const ConvPlan& conv = convs[i];
        if (conv.singleOutput)
            return emitSingleOutput(i);
        const memory& out = placement.memories[layer.output];
        const bool residual = layer.residual >= 0;
        const memory& in = placement.memories[layer.inputs[0]];
        const memory& source = conv.localIn >= 0 ? placement.memories[conv.localIn] : in;
        const memory& target = conv.localOut >= 0 ? placement.memories[conv.localOut] : out;
        if (conv.phases) {
            const auto phases = std::make_shared<const PolyphaseConv>(*conv.phases);
            if (conv.localIn >= 0) {
                const float* from = data(in);
                float* split = data(source);
                addKernel("polyphase_split", 0,
                          [phases, from, split](void*) { phases->split(from, split); });
            }
            if (conv.localOut < 0)
                return emitWinograd(i, source,
                                    residual ? &placement.memories[layer.residual] : nullptr, out);
            emitWinograd(i, source, nullptr, target);
            const float* result = data(target);
            const float* add = residual ? data(placement.memories[layer.residual]) : nullptr;
            float* to = data(out);
            addKernel("polyphase_merge", 0,
                      [phases, result, add, to](void*) { phases->merge(result, add, to); });
            return;
        }
        if (conv.localIn >= 0)
            copy(in, source);
        if (conv.winograd) {
            emitWinograd(i, source,
                         residual && conv.fusedResidual ? &placement.memories[layer.residual]
                                                        : nullptr,
                         target);
        } else {
            // A fused sum adds to what the output holds: the residual itself where the output
            // took over its buffer, else a copy of it.
            if (residual && conv.fusedResidual && !conv.binaryResidual &&
                placement.bufferOf[layer.output] != placement.bufferOf[layer.residual])
                copy(placement.memories[layer.residual], target);
            emitPrimitive(i, source, target);
        }
        if (conv.localOut >= 0)
            copy(target, out);
        if (residual && !conv.fusedResidual)
            sum(out, placement.memories[layer.residual], out);
    }

    void emitConcat(int i) {
        const auto& layer = layers[i];
        const memory& out = placement.memories[layer.output];
        if (placement.inPlaceConcat[i]) {
            for (std::size_t k = 0; k < layer.inputs.size(); ++k)
                if (!placement.partNested[i][k] && !madeWhereRead(layer.inputs[k])) {
                    const memory& part = placement.memories[layer.inputs[k]];
                    copy(part, memory(part.get_desc(), net.engine,
                                      static_cast<char*>(out.get_data_handle()) +
                                          placement.partOffsets[i][k]));
                }
            return;
        }
        std::vector<memory::desc> parts;
        std::unordered_map<int, memory> args{{DNNL_ARG_DST, out}};
        for (std::size_t k = 0; k < layer.inputs.size(); ++k) {
            parts.push_back(descs[layer.inputs[k]]);
            args[DNNL_ARG_MULTIPLE_SRC + int(k)] = placement.memories[layer.inputs[k]];
        }
        const dnnl::concat::primitive_desc pd(descs[layer.output], 1, parts, net.engine,
                                              attributes());
        add(dnnl::concat(pd), pd, std::move(args));
    }

    void emitAdd(int i) {
        const auto& layer = layers[i];
        sum(placement.memories[layer.inputs[0]], placement.memories[layer.inputs[1]],
            placement.memories[layer.output]);
    }

    void emitMaxPool(int i) {
        if (pooledBy[i] >= 0)
            return; // its convolution writes it
        const auto& layer = layers[i];
        const memory& in = placement.memories[layer.inputs[0]];
        const memory& out = placement.memories[layer.output];
        const dnnl::pooling_forward::desc desc(
            dnnl::prop_kind::forward_inference, dnnl::algorithm::pooling_max, in.get_desc(),
            out.get_desc(), {layer.strides[0], layer.strides[1]},
            {layer.kernel[0], layer.kernel[1]}, {layer.padBegin[0], layer.padBegin[1]},
            {layer.padEnd[0], layer.padEnd[1]});
        const dnnl::pooling_forward::primitive_desc pd(desc, attributes(), net.engine);
        add(dnnl::pooling_forward(pd), pd, {{DNNL_ARG_SRC, in}, {DNNL_ARG_DST, out}});
    }

    // Whether a value is fp32 planes one after another: nchw, or nhwc with one channel.
    bool planes(int value) const {
        const memory::dims d = dims(values[value].shape);
        const memory::desc& desc = descs[value];
        return desc == memory::desc(d, Type::f32, Tag::nchw) ||
               (d[1] == 1 && desc == memory::desc(d, Type::f32, Tag::nhwc));
    }

    // Whether a value is an upsampling its convolution makes as it reads it.
    bool madeWhereRead(int value) const {
        const int p = producer[value];
        return p >= 0 && upsampledBy[p] >= 0;
    }

    void emitResize(int i) {
        if (upsampledBy[i] >= 0)
            return; // its convolution makes it
        const auto& layer = layers[i];
        const memory& in = placement.memories[layer.inputs[0]];
        const memory& out = placement.memories[layer.output];
        if (net.kernelChoice != Kernels::oneDnn && planes(layer.inputs[0]) &&
            planes(layer.output)) {
            const auto& from = values[layer.inputs[0]].shape;
            const auto& to = values[layer.output].shape;
            const auto resize = std::make_shared<const PlaneResize>(
                int(from[0] * from[1]), int(from[2]), int(from[3]), int(to[2]), int(to[3]));
            const float* src = data(in);
            float* dst = data(out);
            addKernel("linear_resize", 0, [resize, src, dst](void*) { resize->run(src, dst); });
            return;
        }
        const dnnl::resampling_forward::desc desc(dnnl::prop_kind::forward_inference,
                                                  dnnl::algorithm::resampling_linear, in.get_desc(),
                                                  out.get_desc());
        const dnnl::resampling_forward::primitive_desc pd(desc, attributes(), net.engine);
        add(dnnl::resampling_forward(pd), pd, {{DNNL_ARG_SRC, in}, {DNNL_ARG_DST, out}});
    }

    void emitEltwise(int i, dnnl::algorithm algorithm) {
        const auto& layer = layers[i];
        const memory& in = placement.memories[layer.inputs[0]];
        const memory& out = placement.memories[layer.output];
        const dnnl::eltwise_forward::desc desc(dnnl::prop_kind::forward_inference, algorithm,
                                               in.get_desc(), 0.0f, 0.0f);
        const dnnl::eltwise_forward::primitive_desc pd(desc, attributes(), net.engine);
        if (pd.dst_desc() != out.get_desc())
            fail("layer " + layer.name + " cannot keep the network's layout");
        add(dnnl::eltwise_forward(pd), pd, {{DNNL_ARG_SRC, in}, {DNNL_ARG_DST, out}});
    }
    void emitRelu(int i) { emitEltwise(i, dnnl::algorithm::eltwise_relu); }
    void emitSigmoid(int i) { emitEltwise(i, dnnl::algorithm::eltwise_logistic); }

    // Each kind of layer's emission, and whether its output may take over its input's
    // buffer (it reads each element once, before writing it): a new kind costs an entry.
    struct Operator {
        Kind kind;
        void (Builder::*emit)(int layer);
        bool overwritesInput;
    };
    static const Operator& operatorOf(Kind kind) {
        static const Operator operators[] = {
            {Kind::conv, &Builder::emitConv, false},
            {Kind::maxPool, &Builder::emitMaxPool, false},
            {Kind::resize, &Builder::emitResize, false},
            {Kind::concat, &Builder::emitConcat, false},
            {Kind::add, &Builder::emitAdd, false},
            {Kind::relu, &Builder::emitRelu, true},
            {Kind::sigmoid, &Builder::emitSigmoid, true},
        };
        for (const Operator& op : operators)
            if (op.kind == kind)
                return op;
        fail("a layer kind has no emission");
    }

    // Emission: the steps, in order, each bound to its buffers, and the scratch space.
    void emit() {
        net.userInput =
            memory(memory::desc(dims(net.inputShape), Type::f32, Tag::nchw), net.engine, nullptr);
        net.userOutput =
            memory(memory::desc(dims(net.outputShape), Type::f32, Tag::nchw), net.engine, nullptr);
        copy(net.userInput, placement.memories[graph.input]);
        for (int i = 0; i < layerCount; ++i) {
            stopIfAsked();
            try {
                (this->*operatorOf(layers[i].kind).emit)(i);
            } catch (const dnnl::error& e) {
                fail("layer " + layers[i].name + " cannot be built: " + e.what());
            }
        }
        copy(placement.memories[graph.output], net.userOutput);

        net.scratchBytes = ownScratch;
        for (const auto& [step, need] : scratchNeeds)
            net.scratchBytes = std::max(net.scratchBytes, need.get_size());
        net.scratch = allocate(net.scratchBytes, net.threads);
        for (const auto& [step, need] : scratchNeeds)
            net.steps[step].args[DNNL_ARG_SCRATCHPAD] = memory(need, net.engine, net.scratch.get());
    }
};

void DnnlNetwork::Impl::build(NetworkGraph& graph, const StopToken& stop) {
    graph.rewrite();
    Builder(*this, graph, stop).build();
}

DnnlNetwork::DnnlNetwork(NetworkGraph graph, Precision precision, int threads, Kernels kernels,
                         const StopToken& stop)
    : impl_(std::make_unique<Impl>()) {
    if (const auto reason = unsupported(precision))
        fail(*reason);
    impl_->precision = precision;
    impl_->kernelChoice = kernels;
    impl_->threads = std::max(1, threads);
    omp_set_num_threads(impl_->threads); // the kernels are planned for this many threads
    // Every primitive is built once and kept here; oneDNN's cache would only keep their
    // kernels alive after the network is freed.
    dnnl::set_primitive_cache_capacity(0);
    try {
        impl_->build(graph, stop);
    } catch (const dnnl::error& e) {
        fail(std::string("the network cannot be built: ") + e.what());
    }
}

DnnlNetwork::~DnnlNetwork() = default;

std::vector<DnnlNetwork::StepTime> DnnlNetwork::profile(const float* input, float* output) {
    omp_set_num_threads(impl_->threads);
    impl_->userInput.set_data_handle(const_cast<float*>(input));
    impl_->userOutput.set_data_handle(output);
    std::vector<StepTime> times;
    try {
        for (auto& step : impl_->steps) {
            const auto start = std::chrono::steady_clock::now();
            step.run(impl_->stream, impl_->scratch.get());
            impl_->stream.wait();
            times.push_back(
                {step.label, step.flops,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()});
        }
    } catch (const dnnl::error& e) {
        fail(std::string("the network failed to run: ") + e.what());
    }
    return times;
}

void DnnlNetwork::run(const float* input, float* output, const StopToken& stop) {
    omp_set_num_threads(impl_->threads);
    impl_->userInput.set_data_handle(const_cast<float*>(input));
    impl_->userOutput.set_data_handle(output);
    try {
        for (auto& step : impl_->steps) {
            if (stop.stopRequested())
                throw Stopped();
            step.run(impl_->stream, impl_->scratch.get());
        }
        impl_->stream.wait();
    } catch (const dnnl::error& e) {
        fail(std::string("the network failed to run: ") + e.what());
    }
}

const NetworkGraph::Shape& DnnlNetwork::inputShape() const {
    return impl_->inputShape;
}

const NetworkGraph::Shape& DnnlNetwork::outputShape() const {
    return impl_->outputShape;
}

DnnlNetwork::Precision DnnlNetwork::precision() const {
    return impl_->precision;
}

int DnnlNetwork::threads() const {
    return impl_->threads;
}

std::size_t DnnlNetwork::weightBytes() const {
    return impl_->weightBytes;
}

std::size_t DnnlNetwork::activationBytes() const {
    return impl_->arenaBytes;
}

std::size_t DnnlNetwork::scratchBytes() const {
    return impl_->scratchBytes;
}

std::string DnnlNetwork::describe() const {
    std::ostringstream out;
    out << name(impl_->precision) << ", " << impl_->threads << " threads, layout "
        << tagName(impl_->layout) << ", weights " << (impl_->weightBytes >> 20)
        << " MiB, activations " << (impl_->arenaBytes >> 20) << " MiB, scratch "
        << (impl_->scratchBytes >> 20) << " MiB;";
    for (const auto& [kernel, count] : impl_->kernels)
        out << " " << count << "x " << kernel;
    return out.str();
}

std::optional<std::string> DnnlNetwork::unsupported(Precision precision) {
    // The instruction set is fixed for the life of the process, and so is the answer.
    static std::once_flag probed[2];
    static std::optional<std::string> answers[2];
    const int index = precision == Precision::bf16 ? 1 : 0;
    std::call_once(probed[index], [&] {
        const Type type = precision == Precision::bf16 ? Type::bf16 : Type::f32;
        const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
        const memory::dims map{1, 16, 8, 8};
        const memory::desc plain(map, type, Tag::nchw);
        const memory::desc larger({1, 16, 16, 16}, type, Tag::nchw);
        const memory::desc smaller({1, 16, 4, 4}, type, Tag::nchw);
        // Each kind of primitive the builder emits, in the order a missing one would be met.
        const std::pair<const char*, std::function<bool()>> probes[] = {
            {"convolution",
             [&] {
                 const dnnl::convolution_forward::desc desc(
                     dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                     memory::desc(map, type, Tag::any),
                     memory::desc({16, 16, 3, 3}, type, Tag::any),
                     memory::desc({16}, Type::f32, Tag::x), memory::desc(map, type, Tag::any),
                     {1, 1}, {0, 0}, {1, 1}, {1, 1});
                 dnnl::post_ops ops;
                 ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
                 return bool(dnnl::convolution_forward::primitive_desc(desc, attributes(ops),
                                                                       engine, true));
             }},
            {"max pooling",
             [&] {
                 const dnnl::pooling_forward::desc desc(dnnl::prop_kind::forward_inference,
                                                        dnnl::algorithm::pooling_max, plain,
                                                        smaller, {2, 2}, {2, 2}, {0, 0}, {0, 0});
                 return bool(dnnl::pooling_forward::primitive_desc(desc, attributes(), engine));
             }},
            {"linear resampling",
             [&] {
                 const dnnl::resampling_forward::desc desc(dnnl::prop_kind::forward_inference,
                                                           dnnl::algorithm::resampling_linear,
                                                           plain, larger);
                 return bool(dnnl::resampling_forward::primitive_desc(desc, attributes(), engine));
             }},
            {"logistic",
             [&] {
                 const dnnl::eltwise_forward::desc desc(dnnl::prop_kind::forward_inference,
                                                        dnnl::algorithm::eltwise_logistic, plain,
                                                        0.0f, 0.0f);
                 return bool(dnnl::eltwise_forward::primitive_desc(desc, attributes(), engine));
             }},
            {"sum",
             [&] {
                 const dnnl::binary::desc desc(dnnl::algorithm::binary_add, plain, plain, plain);
                 return bool(dnnl::binary::primitive_desc(desc, attributes(), engine));
             }},
            {"concatenation",
             [&] {
                 return bool(
                     dnnl::concat::primitive_desc(memory::desc({1, 32, 8, 8}, type, Tag::nchw), 1,
                                                  {plain, plain}, engine, attributes()));
             }},
            {"conversion from fp32",
             [&] {
                 return bool(dnnl::reorder::primitive_desc(
                     engine, memory::desc(map, Type::f32, Tag::nchw), engine, plain, attributes()));
             }},
        };
        for (const auto& [what, probe] : probes) {
            bool built = false;
            try {
                built = probe();
            } catch (const dnnl::error&) {
            }
            if (!built) {
                const dnnl_version_t* version = dnnl_version();
                std::ostringstream reason;
                reason << "oneDNN " << version->major << '.' << version->minor << '.'
                       << version->patch << " has no " << name(precision) << ' ' << what
                       << " for this processor (" << isaName() << ")";
                answers[index] = reason.str();
                break;
            }
        }
    });
    return answers[index];
}

std::string DnnlNetwork::isaName() {
    using Isa = dnnl::cpu_isa;
    switch (dnnl::get_effective_cpu_isa()) {
    case Isa::sse41:
        return "sse41";
    case Isa::avx:
        return "avx";
    case Isa::avx2:
        return "avx2";
    case Isa::avx2_vnni:
        return "avx2_vnni";
    case Isa::avx512_mic:
        return "avx512_mic";
    case Isa::avx512_mic_4ops:
        return "avx512_mic_4ops";
    case Isa::avx512_core:
        return "avx512_core";
    case Isa::avx512_core_vnni:
        return "avx512_core_vnni";
    case Isa::avx512_core_bf16:
        return "avx512_core_bf16";
    case Isa::avx512_core_amx:
        return "avx512_core_amx";
    case Isa::all:
        break;
    }
    return "no vector extensions";
}

bool DnnlNetwork::nativeBf16() {
    const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
    const auto bf16 = static_cast<unsigned>(dnnl::cpu_isa::avx512_core_bf16);
    // The ISA values are sets of feature bits; AMX includes everything bf16 has.
    return (isa & bf16) == bf16;
}

const char* DnnlNetwork::name(Precision precision) {
    return precision == Precision::bf16 ? "bf16" : "fp32";
}

#pragma once

#include "StopToken.h"

#include <QString>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

// One way of running the segmentation network: a 1 x 3 x S x S float input in, the S x S
// foreground probability out. Not safe for concurrent use; the owner serialises runs.
class ForwardEngine {
public:
    // opencv: OpenCV's dnn module, the reference. fp32 and bf16: our executor on oneDNN,
    // computing in that precision (accumulation and the final Sigmoid always in fp32).
    enum class Kind { opencv, fp32, bf16 };

    virtual ~ForwardEngine() = default;

    // blob: 1 x 3 x S x S CV_32F. probability: S x S CV_32FC1, allocated by the caller.
    // Throws Stopped when `stop` asks before the forward ends (ours look between layers).
    virtual void run(const cv::Mat& blob, cv::Mat& probability, const StopToken& stop) = 0;
    virtual Kind kind() const = 0;
    // The OpenMP threads a forward occupies; 0 for OpenCV, whose loops run on the core pool.
    virtual int threads() const = 0;
    // What runs, for logs and benchmarks.
    virtual QString describe() const = 0;

    // Reads the prepared model at `path` for an input side of `side`, to run on `threads`
    // (OpenCV picks its own). Throws SegmenterError when OpenCV cannot read it, NetworkError
    // when our executor cannot run it. `checked`, where given, is called before anything is
    // built from the file's contents (before OpenCV reads it at all) and may throw: the file's
    // check can run while our reader parses it. Throws Stopped once `stop` asks (ours look
    // between the steps of their building).
    static std::unique_ptr<ForwardEngine> create(Kind kind, const QString& path, int side,
                                                 int threads = forwardThreads(),
                                                 const std::function<void()>& checked = {},
                                                 const StopToken& stop = {});

    // The engine the process is set to use: PARVEL_ENGINE (opencv, fp32 or bf16) when it
    // names one, otherwise bf16 where the processor computes it natively and fp32 elsewhere.
    static Kind chosen();
    static Kind machineDefault();
    // Why this machine cannot run an engine of `kind` at all, or nothing when it can.
    static std::optional<QString> unsupported(Kind kind);
    // The engines tried in turn when `kind` is asked for: bf16, then fp32, then OpenCV DNN,
    // starting at `kind`.
    static std::vector<Kind> fallbacks(Kind kind);
    static std::optional<Kind> fromName(const QString& name);
    static QString name(Kind kind);
    static constexpr const char* kVariable = "PARVEL_ENGINE";

    // The cores this process may run on (its CPU affinity).
    static int usableCores();
    // The threads a forward runs on: every usable core but one where there are more than two.
    // oneDNN's OpenMP threads each take an equal share of every layer and wait for each other
    // after it, so one of them preempted stalls them all; the core left over keeps the GUI
    // thread (a composite, the preview) and other work beside a forward off theirs.
    static int forwardThreads();
    // Hands the pages of freed memory back to the system (after freeing an engine, and once
    // the app is idle).
    static void returnFreedMemory();
    // One heap for every thread (glibc): a thread's own arena never gives its free top back,
    // and a tray app left idle would keep the last image's buffers there for good. With one,
    // returnFreedMemory() returns it all; the forward and the compositor measured no slower.
    // Set once, at the start of the process, by the app, parvel-cut and the benchmarks.
    static void useOneHeap();
    // For a batch, which allocates the same large planes for every image: they stay in the heap
    // when freed, for the next image to take again, rather than being mapped anew and each of
    // their pages faulted in (parvel-cut, 20 photographs on two cores: system time 0.9 s, 0.4 s
    // with, 3 % less in all; peak memory grows by about one image's planes).
    static void keepLargeBlocks();
};

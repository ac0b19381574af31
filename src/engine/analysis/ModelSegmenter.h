#pragma once

#include "ForwardEngine.h"
#include "Segmenter.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <thread>

// The segmentation service on this machine: the prepared IS-Net model, run by our oneDNN
// executor (or by OpenCV's dnn module when that is chosen or ours cannot load it). The engine
// is built on first use or by prepare(); until then nothing is loaded. Every forward, and the
// engine's building and release, runs on one long-lived thread of the service's own, so that
// the process keeps one OpenMP team however many threads ask; forwards are serialised there,
// the work before and after a forward runs in the caller's thread. A forward whose stop token
// asks stops between the network's layers; the engine's building stops at its next step once
// no caller waiting for it still wants it. The engine uses the cores this process may run on.
class ModelSegmenter final : public Segmenter {
public:
    // The side of the square the model sees.
    static constexpr int kInputSide = 1024;

    // The process-wide instance, finding its model with locateModel() on first use.
    static std::shared_ptr<ModelSegmenter> shared();

    // Reads the model at `modelPath`, or, when empty, the first one locateModel() finds, with
    // the engine `kind`, or, when nullopt, ForwardEngine::chosen(), on `threads`, or, when
    // nullopt, ForwardEngine::forwardThreads().
    // Before it is read, a located model must have pinnedSha256(); a model at an explicit path
    // is the caller's own, checked only against `sha256` (hex) when that is given.
    explicit ModelSegmenter(QString modelPath = {},
                            std::optional<ForwardEngine::Kind> kind = std::nullopt,
                            std::optional<int> threads = std::nullopt, QByteArray sha256 = {});
    ~ModelSegmenter() override;

    // Builds the engine now. Throws nothing: a failure is met again at the first forward.
    // Stops early once `stop` asks and no forward waits for the engine.
    void prepare(const StopToken& stop) override;
    // Frees the engine once no forward has run for `idle`, so that an idle process stays
    // small; the next forward builds it again. nullopt keeps it for the life of the process.
    void setIdleRelease(std::optional<std::chrono::milliseconds> idle);
    bool engineLoaded() const;
    // The engine that runs the forwards, once loaded (opencv after a fallback).
    std::optional<ForwardEngine::Kind> engineKind() const;
    QString engineDescription() const;

    bool supportsInstances() const override { return true; }
    std::vector<std::shared_ptr<const InstanceObservation>>
    segmentInstances(const QImage& image, const StopToken& stop) override;
    std::optional<cv::Mat> segmentPerson(const QImage& image, const StopToken& stop) override;

    // The model's foreground probability for the image: kInputSide x kInputSide, CV_32FC1,
    // 0..1, top row first. Throws SegmenterError, or Stopped when `stop` asked first.
    cv::Mat probability(const QImage& image, const StopToken& stop = {});

    bool offersReadings() const override { return true; }
    cv::Mat reading(const QImage& image, bool mirrored, const StopToken& stop) override;
    // The image's square and input, kept for its reading (the last kPreparedInputs images).
    void prepareReading(const QImage& image) override;
    static constexpr std::size_t kPreparedInputs = 2;

    // Whether a forward (or the engine's building for one) is under way.
    bool forwarding() const { return forwarding_; }
    // Callers waiting for the forwarder while it works for another.
    std::size_t waiting() const;
    // Wall time spent in model forwards so far, for telling the model's cost from ours.
    std::chrono::nanoseconds forwardTime() const { return std::chrono::nanoseconds(forwardNs_); }

    // The model's input for an image: 1 x 3 x kInputSide x kInputSide, RGB, value / 255 - 0.5,
    // scaled to the square by area averaging (both sides at least kInputSide) or bilinearly.
    // Transparent parts are seen over white.
    static cv::Mat inputBlob(const QImage& image);
    // Its two steps: the image scaled to the square (CV_8UC4, premultiplied RGBA), and the
    // square as the model's input.
    static cv::Mat inputSquare(const QImage& image);
    static cv::Mat blobOf(const cv::Mat& square);

    // Where the model may be, in the order tried: beside an installed executable
    // (executableDir/../share/parvel), the install prefix, then the build tree.
    static QStringList modelCandidates(const QString& executableDir);
    // The first candidate that exists (for this process's executable), or an empty string.
    static QString locateModel();
    // The SHA-256 (hex) of the model this build prepared.
    static QByteArray pinnedSha256();

private:
    struct Task;
    // Runs `work` on the forwarder thread, after the tasks before it, and waits for it; what
    // it throws is thrown here. `stop` tells whether the caller still wants it.
    void onForwarder(const StopToken& stop, const std::function<void()>& work);
    // Whether the task that runs and every task waiting have been asked to stop.
    bool unwanted() const;
    // The forwarder thread: tasks in order, and the engine's release once idle long enough.
    void serve();
    ForwardEngine& engine(); // builds on first use; on the forwarder thread only
    // The forward of an input blob, as probability() describes its outcome.
    cv::Mat forward(const cv::Mat& blob, const StopToken& stop);

    QString modelPath_;
    QByteArray sha256_;
    std::optional<ForwardEngine::Kind> kind_;
    std::optional<int> threads_;
    std::atomic<std::int64_t> forwardNs_ = 0;
    std::atomic<bool> forwarding_ = false;

    // Under mutex_. The engine is made and freed by the forwarder alone.
    mutable std::mutex mutex_;
    std::unique_ptr<ForwardEngine> engine_;
    // The last image's scaled square (of QImage::cacheKey squareOf_), kept for its mirror
    // image's reading; freed by that reading or with the engine.
    cv::Mat lastSquare_;
    qint64 squareOf_ = 0;
    // Inputs made ahead by prepareReading(), oldest first; each goes with its reading.
    struct Prepared {
        qint64 of; // QImage::cacheKey
        cv::Mat square, blob;
    };
    std::deque<Prepared> prepared_;
    std::deque<Task*> tasks_;
    StopToken running_; // the token of the task that runs
    std::condition_variable changed_, done_;
    std::optional<std::chrono::milliseconds> idle_;
    std::chrono::steady_clock::time_point lastUse_;
    bool stopping_ = false;
    std::thread forwarder_;
};

#pragma once

// Stand-ins for the services a test cannot drive itself: a person at the Open and Save
// dialogs or the screenshot tool, the passing of time, and the timing of segmentation and
// foreground estimate jobs.

#include "Dialogs.h"
#include "ParvelModel.h"
#include "ScreenshotTool.h"
#include "Segmenter.h"

#include <QList>
#include <QRectF>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

// Calls that, while held, wait until the test releases them by their number (0, 1, 2, ... in
// order of arrival).
class CallGate {
public:
    // Counts the call and waits while it is held and not released; its number. A call whose
    // `stop` asks while it waits stops waiting (its work then stops, as a forward does).
    int enter(const StopToken& stop = {});
    void hold(bool holding);
    void release(int number);
    // Waits until `count` calls have arrived; false on timeout.
    bool waitForCalls(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    int calls() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    int arrived_ = 0;
    std::set<int> released_;
};

// The real foreground estimate behind a gate, so that a test decides when each estimate
// lands. It works on even when told to stop, so that a late estimate does reach the model,
// whose own check must then drop it; whether it was told is kept.
class ScriptedEstimate final : public CallGate {
public:
    // For ParvelModel::Services::estimate; it holds this object for the model's jobs.
    static decltype(ParvelServices::estimate) service(std::shared_ptr<ScriptedEstimate> self);
    // Whether call `number` had been told to stop when it was let through.
    bool toldToStop(int number) const;

private:
    mutable std::mutex mutex_;
    std::set<int> told_;
};

// Segments synthetic pictures exactly: every dark pixel (grey < 128) is foreground, every
// 8-connected dark region a subject, numbered in scan order. It stands in for the model where
// a test must decide when each call returns: held calls wait until the test releases them by
// their number (0, 1, 2, ... in order of arrival, counted apart for segmentations, masks and
// preparations). A held preparation, like the engine's building, ends early when its token asks.
class ScriptedSegmenter final : public Segmenter {
public:
    enum Call { segmentation, mask, preparation };

    void prepare(const StopToken& stop) override;
    bool supportsInstances() const override { return offersInstances; }
    std::vector<std::shared_ptr<const InstanceObservation>>
    segmentInstances(const QImage& image, const StopToken& stop) override;
    std::optional<cv::Mat> segmentPerson(const QImage& image, const StopToken& stop) override;
    Mask scaledMask(const InstanceObservation& observation, const std::set<qint64>& instances,
                    QSize size) override;
    bool offersReadings() const override { return readings; }
    cv::Mat reading(const QImage& image, bool mirrored, const StopToken& stop) override;

    void hold(Call kind, bool holding);
    void release(Call kind, int number);
    // Waits until `count` calls of the kind have arrived; false on timeout.
    bool waitForCalls(Call kind, int count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
    int calls(Call kind) const;

    // The next segmentation or mask calls fail with this text (a service error).
    void failSegmentation(std::optional<QString> text);
    void failMasks(std::optional<QString> text);

    bool offersInstances = true;
    // Offers readings, segmentations too: the foreground as a probability, where one reading
    // doubts a region (normalized) it is kDoubt times as likely there, as a model that changes
    // its mind about it between the image and its mirror image. Set before the first call.
    bool readings = false;
    QRectF firstDoubts, mirrorDoubts;
    static constexpr float kDoubt = 0.2f;
    std::atomic<int> prepared = 0;
    // Segmentations that stopped because their token asked, and those that ran to the end.
    std::atomic<int> stopped = 0, completed = 0;

    // The foreground of a picture, as this segmenter sees it.
    static cv::Mat foreground(const QImage& image);

private:
    // Waits at the segmentation gate; throws Stopped or the error asked for.
    void enterSegmentation(const StopToken& stop);

    CallGate gates_[3];
    mutable std::mutex mutex_;
    std::optional<QString> segmentationError_;
    std::optional<QString> maskError_;
};

// Answers the Open and Save dialogs from a script: a path, or nullopt for Cancel.
class ScriptedDialogs final : public Dialogs {
public:
    std::optional<QString> chooseImageFile() override;
    std::optional<QString> choosePngDestination(const QString& proposedName) override;

    std::deque<std::optional<QString>> answers;
    QStringList proposedNames;
    int opened = 0;
};

// Stands in for the person at the screenshot tool: records each capture asked for; the test
// then finishes it with or without a picture. Signals arrive queued, as the real tool's do.
class ScriptedScreenshotTool final : public ScreenshotTool {
    Q_OBJECT
public:
    void capture(const QString& file) override;
    // Writes `picture` to the file (unless null) and reports a capture, else a cancel.
    void finish(int capture, const QImage& picture);

    std::optional<QString> missingTool() const override { return missing; }

    // When false, every capture fails as if no tool were installed.
    bool launchable = true;
    // What missingTool() says.
    std::optional<QString> missing;
    QStringList files;
};

// Time that moves only when the test says so.
class ManualClock final {
public:
    std::function<void(std::chrono::milliseconds, std::function<void()>)> scheduler();
    void advance(std::chrono::milliseconds by);

private:
    struct Timer {
        std::chrono::milliseconds due;
        std::function<void()> then;
    };
    std::chrono::milliseconds now_{0};
    std::vector<Timer> timers_;
};

namespace TestSupport {

// Waits until the model has applied or dropped every job; false on timeout.
bool waitUntilIdle(ParvelModel& model, int timeoutMs = 30000);

// A white picture with black rectangles: one subject per rectangle.
QImage picture(QSize size, const QList<QRect>& subjects);

} // namespace TestSupport

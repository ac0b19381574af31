#pragma once

#include "BackgroundChoice.h"
#include "Compositor.h"
#include "Mask.h"
#include "StopToken.h"

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPointF>
#include <QString>
#include <QThreadPool>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

class Dialogs;
class QMimeData;
class QTemporaryDir;
class ScreenshotTool;
class Segmenter;
class SubjectAnalysis;

// The platform services the model calls, injected by the shell. Without dialogs, Open and
// Save do nothing; without a screenshot tool, a capture fails. An empty segmenter gets the
// shared one.
struct ParvelServices {
    std::shared_ptr<Segmenter> segmenter;
    std::shared_ptr<Dialogs> dialogs;
    std::shared_ptr<ScreenshotTool> screenshots;
    // Runs `then` on the main thread after `delay` (the status timer).
    std::function<void(std::chrono::milliseconds delay, std::function<void()> then)> after;
    // The subject's own colour under a mask, for every feather the editor offers; nullopt
    // when it cannot be made or `stop` was set first. Empty: Compositor's.
    std::function<std::optional<QImage>(const QImage& image, const Mask& mask,
                                        const std::atomic<bool>& stop)>
        estimate = {};
    // The model's readings of each image: with 2, the image's mirror image is read once the
    // first result shows, and the two combined replace it.
    int readings = 2;
};

// The one editing state of the process: the image, its analysis and mask, the result, the
// user's choices and the texts the panel shows. Every observable property announces every
// assignment, equal values included. All state lives on the main thread.
class ParvelModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::optional<QImage> original READ original NOTIFY originalChanged)
    Q_PROPERTY(std::optional<QImage> result READ result NOTIFY resultChanged)
    Q_PROPERTY(bool showOriginal READ showOriginal WRITE setShowOriginal NOTIFY showOriginalChanged)
    Q_PROPERTY(bool isProcessing READ isProcessing NOTIFY isProcessingChanged)
    Q_PROPERTY(std::optional<QString> errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(std::optional<QString> statusMessage READ statusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(
        std::optional<qint64> selectedInstance READ selectedInstance NOTIFY selectedInstanceChanged)
    Q_PROPERTY(bool canSelect READ canSelect NOTIFY canSelectChanged)
    Q_PROPERTY(double feather READ feather WRITE setFeather NOTIFY featherChanged)
    Q_PROPERTY(
        BackgroundChoice background READ background WRITE setBackground NOTIFY backgroundChanged)
    Q_PROPERTY(QColor customColor READ customColor WRITE setCustomColor NOTIFY customColorChanged)
    Q_PROPERTY(bool offersOtherReading READ offersOtherReading NOTIFY otherReadingChanged)
    Q_PROPERTY(bool showsOtherReading READ showsOtherReading WRITE setShowsOtherReading NOTIFY
                   otherReadingChanged)

public:
    // The custom background a fresh model offers.
    static const QColor kStandardGreen;

    using Services = ParvelServices;

    explicit ParvelModel(Services services = {}, QObject* parent = nullptr);
    ~ParvelModel() override;

    // Observable properties.
    const std::optional<QImage>& original() const { return original_; }
    const std::optional<QImage>& result() const;
    bool showOriginal() const { return showOriginal_; }
    bool isProcessing() const { return isProcessing_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    const std::optional<QString>& statusMessage() const { return statusMessage_; }
    std::optional<qint64> selectedInstance() const { return selectedInstance_; }
    bool canSelect() const { return canSelect_; }
    double feather() const { return feather_; }
    BackgroundChoice background() const { return background_; }
    QColor customColor() const { return customColor_; }
    // The model's two readings disagree: the cutout may be switched to the other one.
    bool offersOtherReading() const { return otherReading_ != nullptr; }
    bool showsOtherReading() const { return showsOtherReading_; }

    void setShowOriginal(bool value);
    void setFeather(double value);
    void setBackground(BackgroundChoice value);
    void setCustomColor(const QColor& value);
    // Shows the reading that differs most from the combined one, or the combined one again;
    // the selection is cleared, as the two number their subjects apart. Only while offered.
    void setShowsOtherReading(bool value);

    // Plain fields.
    const std::shared_ptr<const SubjectAnalysis>& analysis() const { return analysis_; }
    const std::optional<Mask>& baseMask() const { return baseMask_; }
    // The subject's own colour under baseMask_, once its follow-up job has landed; until
    // then the result shows the image's own colours.
    const std::optional<QImage>& foreground() const { return foreground_; }
    qint64 job() const { return job_; }

    // Derived.
    bool usesTransparency() const { return background_ == BackgroundChoice::transparent; }
    std::optional<QColor> backgroundColor() const;

    // Pipeline and selection.
    void start(const QImage& image);
    void reset();
    void tap(QPointF normalized);
    void showAllSubjects();
    void remask();
    void recomposite();
    void flash(const QString& text);
    // Readies the segmentation service in the background, so that the first image does not
    // wait for it to load. Counted as a pending job.
    void prepareSegmenter();

    // Intake. Decoding runs in the background; the processing state shows at once.
    // Whether the data offers something intake takes: what drags are accepted by.
    static bool offersImage(const QMimeData* data);
    bool handleDrop(const QMimeData* data);
    void chooseFile();
    void paste();
    void takeScreenshot();
    // What to install before a screenshot can be taken; nullopt when one can be.
    std::optional<QString> screenshotHint() const;
    void openFile(const QString& path);
    void openImage(const QImage& image);

    // Export. The PNG is encoded in the background: copy and save return at once.
    void copyPNG();
    void savePNG();
    // The result's PNG, encoded once per result; empty when there is no result.
    std::shared_future<std::optional<QByteArray>> resultPNG();
    // The name an exported file gets: "NAME-cutout.png" after the source's name, when the
    // image came from a file, else "Parvel.png".
    QString exportName() const;
    // The result as a PNG file of that name in a private folder, for dragging out; nullopt
    // when there is no result or it cannot be written.
    std::optional<QString> writeExportFile();

    // Gives back what is made again, to the same pixels, when next needed: the result's and
    // the mask's pixels (about 20 MB each at 2560 x 1920) and the cached PNG. For an app left
    // idle; does nothing while a job is pending.
    void releaseIdleMemory();

    // Background jobs and queued completions not yet applied or dropped.
    int pendingJobs() const { return pending_; }
    bool isIdle() const { return pending_ == 0; }

signals:
    void originalChanged();
    void resultChanged();
    void showOriginalChanged();
    void isProcessingChanged();
    void errorMessageChanged();
    void statusMessageChanged();
    void selectedInstanceChanged();
    void canSelectChanged();
    void featherChanged();
    void backgroundChanged();
    void customColorChanged();
    void otherReadingChanged();
    // Emitted when the last outstanding job has been applied or dropped.
    void idle();
    // The screenshot tool has the screen from captureStarted until captureEnded.
    void captureStarted();
    void captureEnded();

private:
    std::shared_ptr<Segmenter> segmenter(); // the service given, else the shared one
    void setOriginal(std::optional<QImage> value);
    void setResult(std::optional<QImage> value);
    void setIsProcessing(bool value);
    void setErrorMessage(std::optional<QString> value);
    void setStatusMessage(std::optional<QString> value);
    void setSelectedInstance(std::optional<qint64> value);
    void setCanSelect(bool value);

    // Counts a background job or queued completion until its main-thread step has run.
    void beginPending();
    void endPending();
    // Runs `step` on the main thread later, counted as pending until it has run.
    void queue(std::function<void()> step);
    // Runs `job` on the pool.
    void startJob(std::function<void()> job);
    // From any thread: runs `step` on the main thread later, in the order handed over. The
    // step passes through a mutex of ours and the queued call carries nothing, as Qt's event
    // queue orders threads by a futex of its own, which ThreadSanitizer does not see.
    void deliver(std::function<void()> step);
    Q_INVOKABLE void deliverNext();
    // Runs `work` on the pool, then `apply` with its outcome on the main thread.
    template <typename Outcome>
    void launch(std::function<Outcome()> work, std::function<void(Outcome)> apply);

    // baseMask_, made again from the analysis if releaseIdleMemory() gave it back; false
    // when there is none.
    bool restoreMask() const;
    // The mask in force, made for `selection` (nullopt: all subjects).
    void setBaseMask(std::optional<Mask> mask, std::optional<qint64> selection);
    // The result of the mask in force, its estimate and the choices.
    std::optional<QImage> composed() const;
    // baseMask_ is new: composited at once, then again when its estimate lands.
    void showNewMask();
    // Starts the estimate of baseMask_ on the pool.
    void estimateForeground();
    // A newer image, reset or selection: the estimate in flight is not wanted any more,
    // unless an export waits for it.
    void supersedeEstimate();
    // A new image or a reset: no estimate in force or in flight.
    void forgetEstimate();

    // Starts the second reading of analysis_ on the pool: the combined analysis replaces the
    // first when it lands, unless the image, the selection or a reset moved on.
    void readAgain();
    // The second reading in flight is not wanted any more, unless an export waits for it.
    void supersedeRereading();
    // Builds the other reading of a combined analysis on the pool, for the control.
    void prepareOtherReading(std::shared_ptr<const SubjectAnalysis> combined);
    // A new image or a reset: neither reading of the last image is offered.
    void forgetReadings();

    void openImageData(const QByteArray& bytes);
    // Runs `decode` on the pool, then starts on its image, or reports that it was unreadable.
    // The decode is asked to stop once it is not wanted: a newer intake, a start or a reset,
    // or the model's end.
    using Decode = std::function<std::optional<QImage>(const Compositor::LoadOptions&)>;
    void decodeThenStart(Decode decode, const QString& sourceName = {});
    // The decode in flight is not wanted any more.
    void supersedeIntake();
    void connectScreenshots();
    void endCapture();
    QString newCaptureFile();
    // Our own folder (mode 0700) for captures and dragged files; empty if it cannot be made.
    QString privateDir();

    Services services_;
    // Jobs run here, so that the model can wait for them before it goes away.
    QThreadPool pool_;
    std::unique_ptr<QTemporaryDir> captureDir_;

    std::optional<QImage> original_;
    // Made again on first use once releaseIdleMemory() gave it back, as baseMask_ is.
    mutable std::optional<QImage> result_;
    mutable bool resultReleased_ = false;
    bool showOriginal_ = false;
    bool isProcessing_ = false;
    std::optional<QString> errorMessage_;
    std::optional<QString> statusMessage_;
    std::optional<qint64> selectedInstance_;
    bool canSelect_ = false;
    double feather_ = 0.0;
    BackgroundChoice background_ = BackgroundChoice::transparent;
    QColor customColor_ = kStandardGreen;

    std::shared_ptr<const SubjectAnalysis> analysis_;
    mutable std::optional<Mask> baseMask_;
    // The selection baseMask_ was made for, and whether it was given back while idle.
    std::optional<qint64> baseMaskFor_;
    mutable bool maskReleased_ = false;
    std::optional<QImage> foreground_;
    // The estimate of baseMask_, made on the pool: what exports wait for until it lands.
    struct Estimate {
        qint64 number = 0;
        std::shared_future<std::optional<QImage>> colours;
        std::shared_ptr<std::atomic<bool>> stop;
        bool awaited = false; // by an export: never stopped
        bool landed = false;  // applied, or found to be none
    };
    Estimate estimate_;
    // The second reading of analysis_: what exports wait for until it lands.
    struct Rereading {
        qint64 number = 0;
        std::shared_future<std::shared_ptr<const SubjectAnalysis>> analysis;
        StopToken stop;
        bool awaited = false; // by an export: never stopped
        bool wanted = false;  // in flight, and its landing will be applied
    };
    Rereading rereading_;
    qint64 rereadings_ = 0;
    // Once the second reading has landed: the combined analysis, and the other reading where
    // the two disagree.
    std::shared_ptr<const SubjectAnalysis> combined_;
    std::shared_ptr<const SubjectAnalysis> otherReading_;
    bool showsOtherReading_ = false;
    qint64 estimates_ = 0;
    qint64 job_ = 0;
    // The latest decode; a newer one, a start or a reset supersedes it, and asks it to stop.
    qint64 intake_ = 0;
    StopToken intakeStop_;
    // The latest re-mask: only its mask matches the selection.
    qint64 remask_ = 0;
    // Between start() and the analysis being applied or dropped.
    bool analysing_ = false;
    // Asks the analysis in flight to stop its forward: a new image, a reset and the model's
    // end no longer want it.
    StopToken analysisStop_;
    // Asked at the model's end: a quit does not wait for the engine it was readying.
    StopToken prepareStop_ = StopToken::create();
    // The capture in progress, if any.
    QString captureFile_;
    // The base name of the file the image came from; empty for pasted data and captures.
    QString sourceName_;
    // The PNG of the result whose cache key is pngKey_.
    std::shared_future<std::optional<QByteArray>> png_;
    qint64 pngKey_ = 0;
    // The estimate that PNG waited for, while it was in flight; 0 for none.
    qint64 pngEstimate_ = 0;

    int pending_ = 0;
    // deliver()'s steps, oldest first.
    std::mutex deliveriesMutex_;
    std::deque<std::function<void()>> deliveries_;
};

template <typename Outcome>
inline void ParvelModel::launch(std::function<Outcome()> work, std::function<void(Outcome)> apply) {
    beginPending();
    startJob([this, work = std::move(work), apply = std::move(apply)] {
        deliver([this, apply, outcome = work()] {
            apply(outcome);
            endPending();
        });
    });
}

#include "ParvelModel.h"

#include "Compositor.h"
#include "ModelSegmenter.h"
#include "ParvelError.h"
#include "ScreenshotTool.h"
#include "SubjectAnalysis.h"

#include <QRunnable>
#include <QTemporaryDir>
#include <QTimer>

const QColor ParvelModel::kStandardGreen = QColor::fromRgb(52, 199, 89);

namespace {

constexpr std::chrono::milliseconds kFlashDuration{2000};

// QThreadPool hands a job to its thread under a futex of its own, which ThreadSanitizer does not
// see. The job is released once made and acquired where it runs, which shows TSan the order the
// pool gives anyway, for one atomic operation a job.
class PoolJob final : public QRunnable {
public:
    explicit PoolJob(std::function<void()> body)
        : body_(std::move(body)) {
        handover_.store(true, std::memory_order_release);
    }
    void run() override {
        handover_.load(std::memory_order_acquire);
        body_();
    }

private:
    std::function<void()> body_;
    std::atomic<bool> handover_ = false;
};

struct MaskOutcome {
    std::shared_ptr<const SubjectAnalysis> analysis;
    std::optional<Mask> mask;
    QString error; // set when the job failed
};

} // namespace

ParvelModel::ParvelModel(Services services, QObject* parent)
    : QObject(parent)
    , services_(std::move(services)) {
    connectScreenshots();
    if (!services_.after) {
        services_.after = [this](std::chrono::milliseconds delay, std::function<void()> then) {
            QTimer::singleShot(delay, this, std::move(then));
        };
    }
    if (!services_.estimate) {
        services_.estimate = [](const QImage& image, const Mask& mask,
                                const std::atomic<bool>& stop) {
            return Compositor::estimateForeground(image, mask, Compositor::kMaxFeather, &stop);
        };
    }
}

ParvelModel::~ParvelModel() {
    // A tool that outlives the model must not reach it while it is being taken apart.
    if (services_.screenshots)
        services_.screenshots->disconnect(this);
    // Jobs hold no reference that keeps the model alive, so it waits for them instead; a
    // forward in flight stops at its next layer, an engine being built at its next one.
    analysisStop_.requestStop();
    rereading_.stop.requestStop();
    prepareStop_.requestStop();
    supersedeIntake();
    supersedeEstimate();
    pool_.waitForDone();
}

// Every assignment is announced, equal values included: the views re-read on each signal.
void ParvelModel::setOriginal(std::optional<QImage> value) {
    original_ = std::move(value);
    emit originalChanged();
}

void ParvelModel::setResult(std::optional<QImage> value) {
    result_ = std::move(value);
    resultReleased_ = false;
    emit resultChanged();
}

const std::optional<QImage>& ParvelModel::result() const {
    if (resultReleased_) {
        resultReleased_ = false;
        result_ = composed();
    }
    return result_;
}

void ParvelModel::setShowOriginal(bool value) {
    showOriginal_ = value;
    emit showOriginalChanged();
}

void ParvelModel::setIsProcessing(bool value) {
    isProcessing_ = value;
    emit isProcessingChanged();
}

void ParvelModel::setErrorMessage(std::optional<QString> value) {
    errorMessage_ = std::move(value);
    emit errorMessageChanged();
}

void ParvelModel::setStatusMessage(std::optional<QString> value) {
    statusMessage_ = std::move(value);
    emit statusMessageChanged();
}

void ParvelModel::setSelectedInstance(std::optional<qint64> value) {
    selectedInstance_ = value;
    emit selectedInstanceChanged();
}

void ParvelModel::setCanSelect(bool value) {
    canSelect_ = value;
    emit canSelectChanged();
}

// The user's choices re-composite once the new value is stored and announced.
void ParvelModel::setFeather(double value) {
    feather_ = value;
    emit featherChanged();
    recomposite();
}

void ParvelModel::setBackground(BackgroundChoice value) {
    background_ = value;
    emit backgroundChanged();
    recomposite();
}

void ParvelModel::setCustomColor(const QColor& value) {
    customColor_ = value;
    emit customColorChanged();
    recomposite();
}

std::optional<QColor> ParvelModel::backgroundColor() const {
    return background_.color(customColor_);
}

void ParvelModel::beginPending() {
    ++pending_;
}

void ParvelModel::endPending() {
    if (--pending_ == 0)
        emit idle();
}

void ParvelModel::queue(std::function<void()> step) {
    beginPending();
    QMetaObject::invokeMethod(
        this,
        [this, step = std::move(step)] {
            step();
            endPending();
        },
        Qt::QueuedConnection);
}

std::shared_ptr<Segmenter> ParvelModel::segmenter() {
    if (!services_.segmenter)
        services_.segmenter = ModelSegmenter::shared();
    return services_.segmenter;
}

void ParvelModel::prepareSegmenter() {
    launch<bool>(
        [segmenter = segmenter(), stop = prepareStop_] {
            segmenter->prepare(stop);
            return true;
        },
        [](bool) {});
}

void ParvelModel::supersedeIntake() {
    ++intake_;
    intakeStop_.requestStop();
}

void ParvelModel::decodeThenStart(Decode decode, const QString& sourceName) {
    supersedeIntake();
    const qint64 number = intake_;
    intakeStop_ = StopToken::create();
    setIsProcessing(true);
    launch<std::optional<QImage>>(
        [decode = std::move(decode), stop = intakeStop_]() -> std::optional<QImage> {
            try {
                return decode(Compositor::LoadOptions{stop});
            } catch (...) {
                return std::nullopt;
            }
        },
        [this, number, sourceName](std::optional<QImage> image) {
            if (intake_ != number)
                return; // a newer image or a reset came first
            if (image) {
                start(*image);
                sourceName_ = sourceName;
                return;
            }
            // The image in work, if any, stays as it was.
            setIsProcessing(analysing_);
            setErrorMessage(ParvelError::loadFailed().description());
        });
}

void ParvelModel::start(const QImage& image) {
    const qint64 number = ++job_;
    analysisStop_.requestStop(); // the last image's forward, if it still runs
    analysisStop_ = StopToken::create();
    supersedeIntake();
    analysing_ = true;
    sourceName_.clear();
    setOriginal(image);
    setResult(std::nullopt);
    analysis_.reset();
    setBaseMask(std::nullopt, std::nullopt);
    forgetEstimate();
    forgetReadings();
    setSelectedInstance(std::nullopt);
    setCanSelect(false);
    setErrorMessage(std::nullopt);
    setStatusMessage(std::nullopt);
    setShowOriginal(false);
    setIsProcessing(true);

    std::shared_ptr<Segmenter> segmenter = this->segmenter();
    launch<MaskOutcome>(
        [image, segmenter, stop = analysisStop_, readings = services_.readings] {
            MaskOutcome outcome;
            try {
                outcome.analysis = readings >= 2
                                       ? SubjectAnalysis::analyzeFirst(image, segmenter, stop)
                                       : SubjectAnalysis::analyze(image, segmenter, stop, 1);
                outcome.mask = outcome.analysis->mask(std::nullopt);
            } catch (...) {
                outcome.error = ParvelError::describe(std::current_exception());
            }
            return outcome;
        },
        [this, number](MaskOutcome outcome) {
            if (job_ != number)
                return; // superseded by a newer image or a reset
            analysing_ = false;
            if (!outcome.mask) {
                setIsProcessing(false);
                setErrorMessage(outcome.error);
                return;
            }
            analysis_ = outcome.analysis;
            setBaseMask(outcome.mask, std::nullopt);
            setCanSelect(analysis_->labels().has_value() && analysis_->instances().size() > 1);
            setIsProcessing(false);
            showNewMask();
            if (services_.readings >= 2 && analysis_->canReadAgain()) {
                readAgain();
            } else if (analysis_->reading() == SubjectAnalysis::Reading::combined) {
                // The first reading found nothing, so both were read at once.
                combined_ = analysis_;
                if (combined_->offersOtherReading())
                    prepareOtherReading(combined_);
            }
        });
}

void ParvelModel::readAgain() {
    auto promise = std::make_shared<std::promise<std::shared_ptr<const SubjectAnalysis>>>();
    rereading_ = {++rereadings_, promise->get_future().share(), StopToken::create(), false, true};
    const qint64 number = job_, generation = remask_, serial = rereading_.number;
    launch<MaskOutcome>(
        [first = analysis_, promise, stop = rereading_.stop] {
            MaskOutcome outcome;
            try {
                outcome.analysis = first->readAgain(stop);
                outcome.mask = outcome.analysis->mask(std::nullopt);
            } catch (...) {
                // Stopped, or none to be had: the first reading stays.
                outcome.analysis.reset();
            }
            promise->set_value(outcome.mask ? outcome.analysis : nullptr); // exports may wait
            return outcome;
        },
        [this, number, generation, serial](MaskOutcome outcome) {
            if (job_ != number || remask_ != generation || rereading_.number != serial ||
                !rereading_.wanted)
                return;
            rereading_.wanted = false;
            if (!outcome.mask)
                return;
            combined_ = outcome.analysis;
            analysis_ = combined_;
            setBaseMask(outcome.mask, std::nullopt);
            setCanSelect(analysis_->labels().has_value() && analysis_->instances().size() > 1);
            supersedeEstimate(); // of the first reading's mask
            showNewMask();
            if (combined_->offersOtherReading())
                prepareOtherReading(combined_);
        });
}

void ParvelModel::supersedeRereading() {
    rereading_.wanted = false;
    if (!rereading_.awaited)
        rereading_.stop.requestStop();
}

void ParvelModel::prepareOtherReading(std::shared_ptr<const SubjectAnalysis> combined) {
    const qint64 number = job_;
    launch<std::shared_ptr<const SubjectAnalysis>>(
        [combined]() -> std::shared_ptr<const SubjectAnalysis> {
            try {
                return combined->otherReading();
            } catch (...) {
                return nullptr; // then only the combined reading is shown
            }
        },
        [this, number, combined](std::shared_ptr<const SubjectAnalysis> other) {
            if (job_ != number || combined_ != combined || !other)
                return;
            otherReading_ = std::move(other);
            emit otherReadingChanged();
        });
}

void ParvelModel::forgetReadings() {
    supersedeRereading();
    rereading_ = {};
    combined_.reset();
    otherReading_.reset();
    showsOtherReading_ = false;
    emit otherReadingChanged();
}

void ParvelModel::setShowsOtherReading(bool value) {
    if (!otherReading_ || !combined_) {
        emit otherReadingChanged(); // nothing to switch: the control shows it as it is
        return;
    }
    showsOtherReading_ = value;
    emit otherReadingChanged();
    restoreMask(); // of the reading shown until the re-mask lands
    analysis_ = value ? otherReading_ : combined_;
    setSelectedInstance(std::nullopt);
    setCanSelect(analysis_->labels().has_value() && analysis_->instances().size() > 1);
    remask();
}

void ParvelModel::reset() {
    ++job_;
    analysisStop_.requestStop();
    supersedeIntake();
    analysing_ = false;
    sourceName_.clear();
    setOriginal(std::nullopt);
    setResult(std::nullopt);
    analysis_.reset();
    setBaseMask(std::nullopt, std::nullopt);
    forgetEstimate();
    forgetReadings();
    setErrorMessage(std::nullopt);
    setStatusMessage(std::nullopt);
    setSelectedInstance(std::nullopt);
    setCanSelect(false);
    setShowOriginal(false);
    setIsProcessing(false);
}

void ParvelModel::tap(QPointF normalized) {
    // The same conditions as canSelect, checked on the analysis itself.
    if (!analysis_ || !analysis_->labels() || analysis_->instances().size() < 2)
        return;
    const qint64 label = analysis_->label(normalized);
    if (label < 1)
        return; // the background leaves any selection as it is
    if (selectedInstance_ == label)
        setSelectedInstance(std::nullopt);
    else
        setSelectedInstance(label);
    remask();
}

void ParvelModel::showAllSubjects() {
    setSelectedInstance(std::nullopt);
    remask();
}

void ParvelModel::remask() {
    if (!analysis_)
        return;
    const std::shared_ptr<const SubjectAnalysis> analysis = analysis_;
    const std::optional<qint64> selected = selectedInstance_;
    const qint64 number = job_;
    // Re-masks may finish in any order; only the latest one matches the selection.
    const qint64 generation = ++remask_;
    supersedeEstimate();  // its landing is dropped from now on
    supersedeRereading(); // it reads the subjects apart from this selection
    launch<MaskOutcome>(
        [analysis, selected] {
            MaskOutcome outcome;
            try {
                outcome.mask = analysis->mask(selected);
            } catch (...) {
                // A failed re-mask keeps the mask and result in force.
            }
            return outcome;
        },
        [this, number, generation, selected](MaskOutcome outcome) {
            if (job_ != number || remask_ != generation)
                return;
            if (!outcome.mask) {
                // The mask in force stays; its estimate, given up for this one, is wanted again.
                if (!estimate_.landed)
                    estimateForeground();
                return;
            }
            setBaseMask(outcome.mask, selected);
            showNewMask();
        });
}

void ParvelModel::showNewMask() {
    foreground_.reset();
    recomposite();
    estimateForeground();
}

void ParvelModel::startJob(std::function<void()> job) {
    pool_.start(new PoolJob(std::move(job))); // the pool deletes it when it has run
}

void ParvelModel::deliver(std::function<void()> step) {
    {
        const std::lock_guard lock(deliveriesMutex_);
        deliveries_.push_back(std::move(step));
    }
    QMetaObject::invokeMethod(this, "deliverNext", Qt::QueuedConnection);
}

void ParvelModel::deliverNext() {
    std::function<void()> step;
    {
        const std::lock_guard lock(deliveriesMutex_);
        if (deliveries_.empty())
            return;
        step = std::move(deliveries_.front());
        deliveries_.pop_front();
    }
    step();
}

void ParvelModel::setBaseMask(std::optional<Mask> mask, std::optional<qint64> selection) {
    baseMask_ = std::move(mask);
    baseMaskFor_ = selection;
    maskReleased_ = false;
}

bool ParvelModel::restoreMask() const {
    if (!baseMask_ && maskReleased_ && analysis_) {
        maskReleased_ = false;
        try {
            baseMask_ = analysis_->mask(baseMaskFor_);
        } catch (...) {
            // It was made from this analysis before, so this does not happen; without a mask
            // the result simply stays as it is.
        }
    }
    return baseMask_.has_value();
}

void ParvelModel::releaseIdleMemory() {
    if (!isIdle())
        return;
    // Only what rests on an estimate that has landed: nothing is waiting to use it.
    if (!analysis_ || !estimate_.landed)
        return;
    if (result_ && original_ && baseMask_) {
        result_.reset();
        resultReleased_ = true;
    }
    if (baseMask_) {
        baseMask_.reset();
        maskReleased_ = true;
    }
    png_ = {};
    pngKey_ = 0;
}

void ParvelModel::estimateForeground() {
    if (!original_ || !restoreMask())
        return;
    auto promise = std::make_shared<std::promise<std::optional<QImage>>>();
    estimate_ = {++estimates_, promise->get_future().share(),
                 std::make_shared<std::atomic<bool>>(false)};
    const qint64 number = job_, generation = remask_, serial = estimate_.number;
    launch<std::optional<QImage>>(
        [estimate = services_.estimate, image = *original_, mask = *baseMask_, promise,
         stop = estimate_.stop] {
            std::optional<QImage> colours;
            try {
                colours = estimate(image, mask, *stop);
            } catch (...) {
                // None to be had: the image's own colours stay.
            }
            promise->set_value(colours); // exports may wait for it
            return colours;
        },
        [this, number, generation, serial](std::optional<QImage> colours) {
            // An older image or selection, or given up for one.
            if (job_ != number || remask_ != generation || estimate_.number != serial)
                return;
            estimate_.landed = true;
            if (!colours)
                return;
            foreground_ = std::move(colours);
            // A PNG made while this was in flight has the pixels the new result will have.
            const bool carried =
                pngEstimate_ == serial && result_ && pngKey_ == result_->cacheKey();
            recomposite();
            if (carried && result_)
                pngKey_ = result_->cacheKey();
        });
}

void ParvelModel::forgetEstimate() {
    supersedeEstimate();
    estimate_ = {};
    foreground_.reset();
}

void ParvelModel::supersedeEstimate() {
    if (estimate_.stop && !estimate_.awaited)
        estimate_.stop->store(true);
}

std::optional<QImage> ParvelModel::composed() const {
    if (!original_ || !restoreMask())
        return std::nullopt;
    // Without an estimate (it could not be made) the image's own colours are used.
    return Compositor::composite(foreground_.value_or(*original_), *baseMask_, feather_,
                                 backgroundColor());
}

void ParvelModel::recomposite() {
    if (!original_ || !restoreMask())
        return;
    setResult(composed());
}

void ParvelModel::flash(const QString& text) {
    setStatusMessage(text);
    services_.after(kFlashDuration, [this, text] {
        // Only its own text: a newer message has its own timer.
        if (statusMessage_ && *statusMessage_ == text)
            setStatusMessage(std::nullopt);
    });
}

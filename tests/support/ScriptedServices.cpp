/*
 * Lets a test decide when background work returns and what dialogs, screenshots and timers yield.
 * A worker call takes a number at a gate and blocks there until the test opens the gate, releases
 * that number or, where a token is passed, asks it to stop; only then does it work or throw the
 * scripted error. Gates and error texts are locked because several threads touch them; dialog
 * answers, captures and clock timers are not, so they belong to one thread.
 */
#include "ScriptedServices.h"

#include "Compositor.h"

#include <QPainter>
#include <QSignalSpy>
#include <opencv2/imgproc.hpp>
#include <thread>

cv::Mat ScriptedSegmenter::foreground(const QImage& image) {
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    // The view borrows grey's pixels, so grey must outlive it. QImage pads rows to four bytes,
    // hence the explicit stride: a 5-pixel row takes 8.
    cv::Mat view(grey.height(), grey.width(), CV_8UC1, const_cast<uchar*>(grey.constBits()),
                 size_t(grey.bytesPerLine()));
    cv::Mat dark;
    cv::threshold(view, dark, 127, 255, cv::THRESH_BINARY_INV);
    return dark;
}

int CallGate::enter(const StopToken& stop) {
    std::unique_lock lock(mutex_);
    const int number = arrived_++;
    changed_.notify_all();
    // The token has no way to wake us: it is looked at every few milliseconds, as a forward
    // looks between its layers.
    while (!changed_.wait_for(lock, std::chrono::milliseconds(5), [&] {
        // Tested before the first sleep, so a call at an open gate passes at once; a timeout
        // yields false and the loop waits again.
        return !holding_ || released_.contains(number) || stop.stopRequested();
    })) {
    }
    return number;
}

void CallGate::hold(bool holding) {
    std::lock_guard lock(mutex_);
    holding_ = holding;
    changed_.notify_all();
}

void CallGate::release(int number) {
    std::lock_guard lock(mutex_);
    // Numbers are never removed, so a release may precede its call: release(2) lets the third call
    // through whenever it arrives.
    released_.insert(number);
    changed_.notify_all();
}

bool CallGate::waitForCalls(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return arrived_ >= count; });
}

int CallGate::calls() const {
    std::lock_guard lock(mutex_);
    return arrived_;
}

decltype(ParvelServices::estimate)
ScriptedEstimate::service(std::shared_ptr<ScriptedEstimate> self) {
    return [self](const QImage& image, const Mask& mask, const std::atomic<bool>& stop) {
        // The gate gets no token, so a stop request does not end this wait. The flag is read once
        // afterwards; a later stop is not recorded.
        const int number = self->enter();
        if (stop) {
            std::lock_guard lock(self->mutex_);
            self->told_.insert(number);
        }
        return Compositor::estimateForeground(image, mask, Compositor::kMaxFeather);
    };
}

bool ScriptedEstimate::toldToStop(int number) const {
    std::lock_guard lock(mutex_);
    return told_.contains(number);
}

void ScriptedSegmenter::prepare(const StopToken& stop) {
    gates_[preparation].enter(stop);
    ++prepared;
}

void ScriptedSegmenter::enterSegmentation(const StopToken& stop) {
    gates_[segmentation].enter(stop);
    // A stop request wins over a scripted error. A call that throws the error already counts as
    // completed, and the error stays set until failSegmentation(nullopt).
    if (stop.stopRequested()) {
        ++stopped;
        throw Stopped();
    }
    ++completed;
    std::lock_guard lock(mutex_);
    if (segmentationError_)
        throw SegmenterError(*segmentationError_);
}

std::vector<std::shared_ptr<const InstanceObservation>>
ScriptedSegmenter::segmentInstances(const QImage& image, const StopToken& stop) {
    enterSegmentation(stop);
    const cv::Mat dark = foreground(image);
    cv::Mat labels;
    const int count = cv::connectedComponents(dark, labels, 8, CV_32S);
    cv::Mat owners, probability;
    // Eight bits hold labels up to 255, so a picture must stay within 255 regions for owners to
    // match the instance set.
    labels.convertTo(owners, CV_8U);
    dark.convertTo(probability, CV_32F, 1.0 / 255.0);
    std::set<qint64> instances;
    // The count includes background label 0: two regions give 3, and instances 1 and 2.
    for (int label = 1; label < count; ++label)
        instances.insert(label);
    return {std::make_shared<InstanceObservation>(probability, owners, instances)};
}

std::optional<cv::Mat> ScriptedSegmenter::segmentPerson(const QImage& image,
                                                        const StopToken& stop) {
    enterSegmentation(stop);
    return foreground(image);
}

cv::Mat ScriptedSegmenter::reading(const QImage& image, bool mirrored, const StopToken& stop) {
    enterSegmentation(stop);
    cv::Mat probability;
    foreground(image).convertTo(probability, CV_32F, 1.0 / 255.0);
    const QRectF& doubts = mirrored ? mirrorDoubts : firstDoubts;
    if (!doubts.isEmpty()) {
        // Fractions become pixels: x 0.5 and width 0.5 of a 100-pixel image give columns 50 to 99.
        // Clipping to the picture below keeps an overhanging region from making OpenCV throw.
        const cv::Rect region(int(doubts.x() * image.width()), int(doubts.y() * image.height()),
                              int(doubts.width() * image.width()),
                              int(doubts.height() * image.height()));
        probability(region & cv::Rect(0, 0, probability.cols, probability.rows)) *= kDoubt;
    }
    return probability;
}

Mask ScriptedSegmenter::scaledMask(const InstanceObservation& observation,
                                   const std::set<qint64>& instances, QSize size) {
    // Waits before taking the mutex, so the test can still call failMasks while a mask call is
    // held.
    gates_[mask].enter();
    {
        std::lock_guard lock(mutex_);
        if (maskError_)
            throw SegmenterError(*maskError_);
    }
    return Segmenter::scaledMask(observation, instances, size);
}

void ScriptedSegmenter::hold(Call kind, bool holding) {
    gates_[kind].hold(holding);
}

void ScriptedSegmenter::release(Call kind, int number) {
    gates_[kind].release(number);
}

bool ScriptedSegmenter::waitForCalls(Call kind, int count, std::chrono::milliseconds timeout) {
    return gates_[kind].waitForCalls(count, timeout);
}

int ScriptedSegmenter::calls(Call kind) const {
    return gates_[kind].calls();
}

void ScriptedSegmenter::failSegmentation(std::optional<QString> text) {
    std::lock_guard lock(mutex_);
    segmentationError_ = std::move(text);
}

void ScriptedSegmenter::failMasks(std::optional<QString> text) {
    std::lock_guard lock(mutex_);
    maskError_ = std::move(text);
}

std::optional<QString> ScriptedDialogs::chooseImageFile() {
    ++opened;
    if (answers.empty())
        return std::nullopt;
    const std::optional<QString> answer = std::move(answers.front());
    answers.pop_front();
    return answer;
}

std::optional<QString> ScriptedDialogs::choosePngDestination(const QString& proposedName) {
    proposedNames << proposedName;
    return chooseImageFile();
}

void ScriptedScreenshotTool::capture(const QString& file) {
    files << file;
    // launchable is read when the event loop runs this, not when capture is called.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!launchable)
                emit failed(QStringLiteral("no tool"));
        },
        Qt::QueuedConnection);
}

void ScriptedScreenshotTool::finish(int capture, const QImage& picture) {
    const QString file = files.at(capture);
    // The file is written before the signal is queued, so a receiver of captured finds it there; a
    // failed save is reported as cancelled.
    const bool taken = !picture.isNull() && picture.save(file, "PNG");
    QMetaObject::invokeMethod(
        this,
        [this, file, taken] {
            if (taken)
                emit captured(file);
            else
                emit cancelled();
        },
        Qt::QueuedConnection);
}

std::function<void(std::chrono::milliseconds, std::function<void()>)> ManualClock::scheduler() {
    return [this](std::chrono::milliseconds delay, std::function<void()> then) {
        timers_.push_back({now_ + delay, std::move(then)});
    };
}

void ManualClock::advance(std::chrono::milliseconds by) {
    const std::chrono::milliseconds until = now_ + by;
    for (;;) {
        // Among equal due times the first element wins, so timers scheduled earlier fire first.
        auto next = std::min_element(timers_.begin(), timers_.end(),
                                     [](const Timer& a, const Timer& b) { return a.due < b.due; });
        if (next == timers_.end() || next->due > until)
            break;
        now_ = next->due;
        std::function<void()> then = std::move(next->then);
        // Erased before the call, since the callback may schedule again and invalidate the
        // iterator. Advancing 100 from 0, a timer at 30 that schedules another 50 later sees it
        // fire at 80 in the same advance.
        timers_.erase(next);
        then();
    }
    now_ = until;
}

bool TestSupport::waitUntilIdle(ParvelModel& model, int timeoutMs) {
    if (model.isIdle())
        return true;
    QSignalSpy idle(&model, &ParvelModel::idle);
    return idle.wait(timeoutMs) || model.isIdle();
}

QImage TestSupport::picture(QSize size, const QList<QRect>& subjects) {
    QImage image(size, QImage::Format_RGBA8888);
    image.fill(Qt::white);
    QPainter painter(&image);
    // Rectangles that touch, even at a corner, are one subject to ScriptedSegmenter, so keep a
    // white gap between them.
    for (const QRect& subject : subjects)
        painter.fillRect(subject, Qt::black);
    return image;
}

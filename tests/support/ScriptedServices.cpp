#include "ScriptedServices.h"

#include <QPainter>
#include <QSignalSpy>
#include <opencv2/imgproc.hpp>
#include <thread>

cv::Mat ScriptedSegmenter::foreground(const QImage& image) {
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    cv::Mat view(grey.height(), grey.width(), CV_8UC1, const_cast<uchar*>(grey.constBits()),
                 size_t(grey.bytesPerLine()));
    cv::Mat dark;
    cv::threshold(view, dark, 127, 255, cv::THRESH_BINARY_INV);
    return dark;
}

void ScriptedSegmenter::enter(Call kind) {
    std::unique_lock lock(mutex_);
    Gate& gate = gates_[kind];
    const int number = gate.arrived++;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !gate.holding || gate.released.contains(number); });
}

std::vector<std::shared_ptr<const InstanceObservation>>
ScriptedSegmenter::segmentInstances(const QImage& image) {
    enter(segmentation);
    {
        std::lock_guard lock(mutex_);
        if (segmentationError_)
            throw SegmenterError(*segmentationError_);
    }
    const cv::Mat dark = foreground(image);
    cv::Mat labels;
    const int count = cv::connectedComponents(dark, labels, 8, CV_32S);
    cv::Mat owners, probability;
    labels.convertTo(owners, CV_8U);
    dark.convertTo(probability, CV_32F, 1.0 / 255.0);
    std::set<qint64> instances;
    for (int label = 1; label < count; ++label)
        instances.insert(label);
    return {std::make_shared<InstanceObservation>(probability, owners, instances)};
}

std::optional<cv::Mat> ScriptedSegmenter::segmentPerson(const QImage& image) {
    enter(segmentation);
    std::lock_guard lock(mutex_);
    if (segmentationError_)
        throw SegmenterError(*segmentationError_);
    return foreground(image);
}

Mask ScriptedSegmenter::scaledMask(const InstanceObservation& observation,
                                   const std::set<qint64>& instances, QSize size) {
    enter(mask);
    {
        std::lock_guard lock(mutex_);
        if (maskError_)
            throw SegmenterError(*maskError_);
    }
    return Segmenter::scaledMask(observation, instances, size);
}

void ScriptedSegmenter::hold(Call kind, bool holding) {
    std::lock_guard lock(mutex_);
    gates_[kind].holding = holding;
    changed_.notify_all();
}

void ScriptedSegmenter::release(Call kind, int number) {
    std::lock_guard lock(mutex_);
    gates_[kind].released.insert(number);
    changed_.notify_all();
}

bool ScriptedSegmenter::waitForCalls(Call kind, int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return gates_[kind].arrived >= count; });
}

int ScriptedSegmenter::calls(Call kind) const {
    std::lock_guard lock(mutex_);
    return gates_[kind].arrived;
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
        auto next = std::min_element(timers_.begin(), timers_.end(),
                                     [](const Timer& a, const Timer& b) { return a.due < b.due; });
        if (next == timers_.end() || next->due > until)
            break;
        now_ = next->due;
        std::function<void()> then = std::move(next->then);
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
    for (const QRect& subject : subjects)
        painter.fillRect(subject, Qt::black);
    return image;
}

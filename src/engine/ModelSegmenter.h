#pragma once

#include "Segmenter.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/dnn/version.hpp>

namespace cv::dnn {
CV__DNN_INLINE_NS_BEGIN
class Net;
CV__DNN_INLINE_NS_END
} // namespace cv::dnn

// The segmentation service on this machine: the prepared IS-Net model run by OpenCV's dnn
// module. The model is read on first use; until then nothing is loaded. Forwards are
// serialised (a cv::dnn::Net is not safe for concurrent use); the work before and after a
// forward runs in the caller's thread. OpenCV's thread count is left to the process, so the
// forward uses the cores the user's machine has.
class ModelSegmenter final : public Segmenter {
public:
    // The side of the square the model sees.
    static constexpr int kInputSide = 1024;

    // The process-wide instance, finding its model with locateModel() on first use.
    static std::shared_ptr<ModelSegmenter> shared();

    // Reads the model at `modelPath`, or, when empty, the first one locateModel() finds.
    explicit ModelSegmenter(QString modelPath = {});
    ~ModelSegmenter() override;

    bool supportsInstances() const override { return true; }
    std::vector<std::shared_ptr<const InstanceObservation>>
    segmentInstances(const QImage& image) override;
    std::optional<cv::Mat> segmentPerson(const QImage& image) override;

    // The model's foreground probability for the image: kInputSide x kInputSide, CV_32FC1,
    // 0..1, top row first. Throws SegmenterError.
    cv::Mat probability(const QImage& image);

    // Wall time spent in model forwards so far, for telling the model's cost from ours.
    std::chrono::nanoseconds forwardTime() const { return std::chrono::nanoseconds(forwardNs_); }

    // The model's input for an image: 1 x 3 x kInputSide x kInputSide, RGB, value / 255 - 0.5,
    // scaled to the square by area averaging (both sides at least kInputSide) or bilinearly.
    // Transparent parts are seen over white.
    static cv::Mat inputBlob(const QImage& image);

    // Where the model may be, in the order tried: beside an installed executable
    // (executableDir/../share/parvel), the install prefix, then the build tree.
    static QStringList modelCandidates(const QString& executableDir);
    // The first candidate that exists (for this process's executable), or an empty string.
    static QString locateModel();

private:
    cv::dnn::Net& net(); // loads on first use; call with mutex_ held

    QString modelPath_;
    std::mutex mutex_;
    std::unique_ptr<cv::dnn::Net> net_;
    std::atomic<std::int64_t> forwardNs_ = 0;
};

/*
 * Keeps a probability plane beside a map of owner numbers, and cuts a mask for chosen subjects by
 * multiplying the two. Callers of standard() all share one segmenter.
 */
#include "Segmenter.h"

#include <opencv2/imgproc.hpp>

// Provisional: the segmentation change replaces this file.
InstanceObservation::InstanceObservation(cv::Mat probability, cv::Mat owners,
                                         std::set<qint64> instances)
    : probability_(std::move(probability))
    , owners_(std::move(owners))
    , instances_(std::move(instances)) {}

// The buffer points into owners_ without copying, so it must not outlive those pixels; step[0] is
// the row length in bytes.
LabelBuffer InstanceObservation::instanceMask() const {
    return {owners_.data, owners_.cols, owners_.rows, qint64(owners_.step[0])};
}

Mask InstanceObservation::scaledMask(const std::set<qint64>& instances, QSize size) const {
    cv::Mat keep(owners_.size(), CV_32FC1, cv::Scalar(0));
    for (int y = 0; y < owners_.rows; ++y)
        for (int x = 0; x < owners_.cols; ++x)
            keep.at<float>(y, x) = instances.contains(owners_.at<std::uint8_t>(y, x)) ? 1.f : 0.f;
    // Probability is interpolated, but ownership is resized by nearest neighbour so that it stays
    // exactly 0 or 1 along a border between owners. An empty set gives an all-zero mask.
    cv::Mat probability, owned;
    cv::resize(probability_, probability, {size.width(), size.height()}, 0, 0, cv::INTER_LINEAR);
    cv::resize(keep, owned, {size.width(), size.height()}, 0, 0, cv::INTER_NEAREST);
    return Mask(probability.mul(owned));
}

namespace {
class MissingSegmenter final : public Segmenter {
public:
    bool supportsInstances() const override { return true; }
    std::vector<std::shared_ptr<const InstanceObservation>>
    segmentInstances(const QImage&) override {
        throw SegmenterError(QStringLiteral("The segmentation model is not built yet."));
    }
    std::optional<cv::Mat> segmentPerson(const QImage&) override { return std::nullopt; }
};
} // namespace

std::shared_ptr<Segmenter> Segmenter::standard() {
    static const auto segmenter = std::make_shared<MissingSegmenter>();
    return segmenter;
}

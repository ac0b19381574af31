/*
 * Holds one image's foreground probability, owner grid and label grid, and cuts soft masks of
 * chosen subjects out of them. The constructors check the plane types, and later calls only read
 * the planes. scaledMask() turns the wanted subjects into a gate over the owner grid, scales gate
 * and probability to the asked size and multiplies the two.
 */
#include "Segmenter.h"

#include <array>
#include <opencv2/imgproc.hpp>

namespace {

// An empty plane stands for one that could not be read.
cv::Mat checked(cv::Mat plane, int type, const char* what) {
    if (!plane.empty() && plane.type() != type)
        throw std::invalid_argument(what);
    return plane;
}

cv::Mat scaled(const cv::Mat& plane, const cv::Size& size) {
    // At the right size already, the result shares the caller's pixels, so it must only be read.
    if (plane.size() == size)
        return plane;
    cv::Mat out;
    cv::resize(plane, out, size, 0, 0, cv::INTER_LINEAR);
    return out;
}

} // namespace

InstanceObservation::InstanceObservation(cv::Mat probability, cv::Mat owners,
                                         std::set<qint64> instances)
    : InstanceObservation(probability, owners, owners, std::move(instances)) {}

InstanceObservation::InstanceObservation(cv::Mat probability, cv::Mat owners, cv::Mat labels,
                                         std::set<qint64> instances)
    : probability_(checked(std::move(probability), CV_32FC1, "probability must be CV_32FC1"))
    , owners_(checked(std::move(owners), CV_8UC1, "owners must be CV_8UC1"))
    , labels_(checked(std::move(labels), CV_8UC1, "labels must be CV_8UC1"))
    , instances_(std::move(instances)) {}

LabelBuffer InstanceObservation::instanceMask() const {
    return {labels_.ptr<std::uint8_t>(), labels_.cols, labels_.rows, qint64(labels_.step[0])};
}

Mask InstanceObservation::scaledMask(const std::set<qint64>& instances, QSize size) const {
    if (size.isEmpty())
        return Mask();
    const cv::Size target(size.width(), size.height());
    if (probability_.empty() || owners_.empty())
        return Mask(cv::Mat::zeros(target, CV_32FC1));

    // The table marks each wanted owner with 255. Background stays 0 even when asked for: with
    // `instances` {0, 2}, owners 0, 1, 2 become 0, 0, 255.
    cv::Mat lut(1, 256, CV_8U);
    for (int owner = 0; owner < 256; ++owner)
        lut.at<std::uint8_t>(owner) = owner != 0 && instances.count(owner) ? 255 : 0;
    cv::Mat gate;
    cv::LUT(owners_, lut, gate);

    const int wanted = cv::countNonZero(gate);
    if (wanted == 0)
        return Mask(cv::Mat::zeros(target, CV_32FC1));
    // Every cell wanted (all subjects, or the only one): the probability itself, untouched.
    if (wanted == int(gate.total()))
        return scaledProbability(probability_, size);
    const cv::Mat probability = scaled(probability_, target);

    // Scaling the gate smoothly keeps the cut between neighbouring subjects free of steps.
    cv::Mat out;
    // The factor brings the gate back to 0..1: probability 0.8 under a scaled gate of 128 gives
    // about 0.4.
    cv::multiply(probability, scaled(gate, target), out, 1.0 / 255.0, CV_32F);
    return Mask(out);
}

Mask InstanceObservation::scaledProbability(const cv::Mat& probability, QSize size) {
    return Mask(scaled(probability, cv::Size(size.width(), size.height())));
}

bool InstanceObservation::ownsEveryCell() const {
    // Without the emptiness checks, an empty grid would count 0 of 0 cells and pass as fully
    // owned.
    return !probability_.empty() && !owners_.empty() &&
           cv::countNonZero(owners_) == int(owners_.total());
}

cv::Mat Segmenter::reading(const QImage&, bool, const StopToken&) {
    throw SegmenterError(QStringLiteral("This segmentation service offers no readings."));
}

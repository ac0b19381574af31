#pragma once

#include "Segmenter.h"

#include <QString>
#include <optional>

// Test doubles for the segmentation service, for what the real model cannot be made to do:
// hand out chosen observations, fail on request, or offer no instances at all.

// Offers instances and answers every request with the observations (or error) it was given.
class InstanceTestSegmenter final : public Segmenter {
public:
    explicit InstanceTestSegmenter(
        std::vector<std::shared_ptr<const InstanceObservation>> observations = {})
        : observations_(std::move(observations)) {}

    void failWith(const QString& description) { failure_ = description; }
    // Stops offering instances, as a platform without them would.
    void withdrawInstances() { offersInstances_ = false; }

    bool supportsInstances() const override { return offersInstances_; }
    std::vector<std::shared_ptr<const InstanceObservation>>
    segmentInstances(const QImage& image, const StopToken& stop) override;
    std::optional<cv::Mat> segmentPerson(const QImage& image, const StopToken& stop) override;

private:
    std::vector<std::shared_ptr<const InstanceObservation>> observations_;
    std::optional<QString> failure_;
    bool offersInstances_ = true;
};

// The person path: offers no instances, only the person mask it was given (or none).
class PersonOnlyTestSegmenter final : public Segmenter {
public:
    explicit PersonOnlyTestSegmenter(std::optional<cv::Mat> person)
        : person_(std::move(person)) {}

    void failWith(const QString& description) { failure_ = description; }

    bool supportsInstances() const override { return false; }
    std::vector<std::shared_ptr<const InstanceObservation>>
    segmentInstances(const QImage& image, const StopToken& stop) override;
    std::optional<cv::Mat> segmentPerson(const QImage& image, const StopToken& stop) override;

private:
    std::optional<cv::Mat> person_;
    std::optional<QString> failure_;
};

#pragma once

#include "Mask.h"
#include "SegmenterError.h"
#include "StopToken.h"

#include <QImage>
#include <QSize>
#include <QString>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

// A label buffer as the service hands it out: one byte per pixel, top row first, rows
// possibly padded (bytesPerRow >= width). Valid while its owner lives.
struct LabelBuffer {
    const std::uint8_t* base = nullptr;
    qint64 width = 0;
    qint64 height = 0;
    qint64 bytesPerRow = 0;
};

// What foreground instance segmentation found in one image. Immutable, so it is read from
// several threads without locks.
class InstanceObservation final {
public:
    // probability: CV_32FC1 foreground probability 0..1, at any resolution.
    // owners: CV_8UC1 grid, the subject (1..N) each cell belongs to, 0 for background.
    // An empty plane is one that could not be read; other types throw std::invalid_argument.
    InstanceObservation(cv::Mat probability, cv::Mat owners, std::set<qint64> instances);
    // As above, with a separate label grid (CV_8UC1, 0 background) for instanceMask(), so that
    // faint pixels can belong to a subject's mask without making it clickable there.
    InstanceObservation(cv::Mat probability, cv::Mat owners, cv::Mat labels,
                        std::set<qint64> instances);

    // The labels of all subjects found, background not included.
    const std::set<qint64>& allInstances() const { return instances_; }
    // The label grid (the owner grid unless one was given), as a label buffer.
    LabelBuffer instanceMask() const;
    // The soft mask of exactly these subjects at `size`: probability where the owner is one
    // of them, 0 elsewhere. Both planes are scaled to `size` on their own, so they need not
    // share a resolution.
    Mask scaledMask(const std::set<qint64>& instances, QSize size) const;
    // What scaledMask() gives when every cell is wanted: `probability` itself at `size`.
    static Mask scaledProbability(const cv::Mat& probability, QSize size);
    // Whether every cell belongs to a subject, so that scaledMask() of all of them is
    // scaledProbability().
    bool ownsEveryCell() const;

    const cv::Mat& probability() const { return probability_; }
    const cv::Mat& owners() const { return owners_; }
    const cv::Mat& labels() const { return labels_; }

private:
    cv::Mat probability_;
    cv::Mat owners_;
    cv::Mat labels_;
    std::set<qint64> instances_;
};

// The on-device segmentation service. Implementations are safe to call from several threads.
class Segmenter {
public:
    virtual ~Segmenter() = default;

    // Readies the service so that the first segmentation does not wait for it. May block;
    // call it off the GUI thread. Failures show up at the first segmentation instead. May
    // end early once `stop` asks.
    virtual void prepare(const StopToken& /*stop*/) {}

    // Whether segmentInstances() is offered; when it is not, only segmentPerson() is.
    virtual bool supportsInstances() const = 0;

    // Foreground instance segmentation of the image. May return no observation.
    // Throws SegmenterError, or Stopped once `stop` asks (a service may finish regardless).
    virtual std::vector<std::shared_ptr<const InstanceObservation>>
    segmentInstances(const QImage& image, const StopToken& stop) = 0;

    // One person mask (CV_8UC1, 0 background, 255 person) at a resolution of the service's
    // choosing, or nullopt. Throws SegmenterError, or Stopped once `stop` asks.
    virtual std::optional<cv::Mat> segmentPerson(const QImage& image, const StopToken& stop) = 0;

    // Whether reading() is offered: the analysis then takes the model's probability itself,
    // of the image and of its mirror image, and splits the subjects out of their combination.
    virtual bool offersReadings() const { return false; }

    // The foreground probability (CV_32FC1, 0..1, at any resolution) of the image or, when
    // `mirrored`, of its mirror image, flipped back so that it lies over the image.
    // Throws SegmenterError, or Stopped once `stop` asks.
    virtual cv::Mat reading(const QImage& image, bool mirrored, const StopToken& stop);
    // Does now, on the caller's thread, what the image's readings do before their forwards,
    // so that they wait for the forward alone: for a batch, whose next image is read while
    // the last one's forward runs. The image must stay as it is until then.
    virtual void prepareReading(const QImage& /*image*/) {}

    // The soft mask of exactly these subjects of one of its observations, at `size`.
    // Throws SegmenterError.
    virtual Mask scaledMask(const InstanceObservation& observation,
                            const std::set<qint64>& instances, QSize size) {
        return observation.scaledMask(instances, size);
    }
};

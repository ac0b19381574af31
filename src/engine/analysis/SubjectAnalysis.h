#pragma once

#include "LabelMap.h"
#include "Mask.h"
#include "Segmenter.h"

#include <QImage>
#include <QPointF>
#include <memory>
#include <optional>
#include <set>

// Everything learnt about one image from the segmentation service. Complete when analyze()
// returns and never changed afterwards, so it is shared between threads without locks.
//
// Where the service offers readings, the model reads the image and its mirror image; the two
// probabilities are averaged in logit space before the subjects are split out and the edge is
// refined. The model changes its mind about whole regions between the two; where their masks
// disagree (IoU below kAgreementBound) the reading that differs most from the combination is
// offered as well, for the person looking at the result to choose.
class SubjectAnalysis final {
public:
    // Below this mask IoU the two readings disagree. On the quality set no case's agreement
    // lies between 0.86 and 0.926; below the bound are 14 of the 20 cases whose combined
    // cutout scores under 0.9 IoU, and 3 good ones; above it, 6 bad and 33 good.
    static constexpr double kAgreementBound = 0.9;
    // Probabilities are kept this far from 0 and 1 before their logits are taken.
    static constexpr float kLogitClamp = 1e-6f;

    // What an analysis was made of: the image's reading alone, both combined, or the reading
    // that differs most from the combination.
    enum class Reading { single, combined, other };

    // `readings` 2 combines the image's reading with its mirror image's, where the service
    // offers readings; 1 takes the image's alone.
    // Throws ParvelError::noSubject() or the service's SegmenterError; Stopped once `stop`
    // asks during a forward.
    static std::shared_ptr<const SubjectAnalysis> analyze(const QImage& image,
                                                          std::shared_ptr<Segmenter> segmenter,
                                                          const StopToken& stop = {},
                                                          int readings = 1);

    // analyze() in its two halves, so that one image's forwards can run while the last one is
    // split and refined: the model's readings, then the analysis of them. Readings are empty
    // where the service offers none; ofReadings() then analyses the image itself.
    struct Readings {
        cv::Mat first, mirrored;
    };
    static Readings readings(const QImage& image, std::shared_ptr<Segmenter> segmenter,
                             const StopToken& stop = {}, int readings = 1);
    static std::shared_ptr<const SubjectAnalysis> ofReadings(const QImage& image,
                                                             std::shared_ptr<Segmenter> segmenter,
                                                             const Readings& readings,
                                                             const StopToken& stop = {});

    // As analyze() with one reading, unless the image's reading finds no subject: then the
    // mirror image is read at once, and the analysis is that of both readings.
    static std::shared_ptr<const SubjectAnalysis> analyzeFirst(const QImage& image,
                                                               std::shared_ptr<Segmenter> segmenter,
                                                               const StopToken& stop = {});

    // Whether readAgain() can add the second reading: a single reading of a service that
    // offers readings.
    bool canReadAgain() const { return !first_.empty(); }
    // The analysis of both readings combined, the mirror image read now: the same as
    // analyze() with two readings. Throws as analyze(), and SegmenterError unless
    // canReadAgain().
    std::shared_ptr<const SubjectAnalysis> readAgain(const StopToken& stop = {}) const;

    Reading reading() const { return reading_; }
    // The mask IoU of the two readings at the split's threshold; nullopt with one reading.
    std::optional<double> agreement() const { return agreement_; }
    // Whether the readings disagree, so that otherReading() is offered.
    bool offersOtherReading() const { return !other_.empty(); }
    // The analysis of the reading whose mask differs most from the combination's; nullptr
    // unless offersOtherReading(). Throws as analyze().
    std::shared_ptr<const SubjectAnalysis> otherReading() const;

    // Two probabilities of the same grid averaged in logit space, each clamped first.
    static cv::Mat combineReadings(const cv::Mat& first, const cv::Mat& second);
    // The IoU of two probabilities' masks at the split's threshold; 1 when both are empty.
    static double maskAgreement(const cv::Mat& first, const cv::Mat& second);

    // The mask of one subject, or of all with nullopt, at the image's size.
    // Throws ParvelError::noSubject() or the service's SegmenterError.
    Mask mask(std::optional<qint64> selected) const;

    // The label under a normalized point ((0, 0) top-left, (1, 1) bottom-right); 0 for
    // background and whenever there is no label map. Points outside read the nearest edge.
    qint64 label(QPointF normalized) const;

    const QImage& image() const { return image_; }
    const std::set<qint64>& instances() const { return instances_; }
    const std::optional<LabelMap>& labels() const { return labels_; }

    static std::optional<LabelMap> readLabels(const LabelBuffer& buffer);
    // Stretches a mask to `size` unless it is within 0.01 % of it on both axes.
    static Mask fit(const Mask& mask, QSize size);

private:
    SubjectAnalysis() = default;
    // An analysis of the image from the service's probability: split, then refined.
    static std::shared_ptr<SubjectAnalysis> fromProbability(const QImage& image,
                                                            std::shared_ptr<Segmenter> segmenter,
                                                            const cv::Mat& probability);
    static std::shared_ptr<const SubjectAnalysis> combine(const QImage& image,
                                                          std::shared_ptr<Segmenter> segmenter,
                                                          const cv::Mat& first,
                                                          const cv::Mat& mirrored);
    // Keeps the observation with its probability refined onto the image's edges.
    // `whole`, where given, is refined() of the probability with every cell wanted, made
    // beforehand; it stands in where the observation owns every cell.
    void observe(const InstanceObservation& observation, const std::optional<Mask>& whole = {});
    // A mask at the image's size refined onto its edges, solid inside; `grid` the model's.
    static Mask refined(const Mask& probability, const QImage& image, QSize grid);

    QImage image_;
    std::shared_ptr<Segmenter> handler_;
    std::shared_ptr<const InstanceObservation> observation_;
    std::set<qint64> instances_;
    std::optional<LabelMap> labels_;
    std::optional<Mask> personMask_;
    Reading reading_ = Reading::single;
    std::optional<double> agreement_;
    cv::Mat first_; // the image's reading, while it is the only one
    cv::Mat other_; // the reading that differs most, where the two disagree
};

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
class SubjectAnalysis final {
public:
    // Throws ParvelError::noSubject() or the service's SegmenterError; Stopped once `stop`
    // asks during the forward.
    static std::shared_ptr<const SubjectAnalysis>
    analyze(const QImage& image, std::shared_ptr<Segmenter> segmenter, const StopToken& stop = {});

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

    QImage image_;
    std::shared_ptr<Segmenter> handler_;
    std::shared_ptr<const InstanceObservation> observation_;
    std::set<qint64> instances_;
    std::optional<LabelMap> labels_;
    std::optional<Mask> personMask_;
};

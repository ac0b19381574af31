#include "SubjectAnalysis.h"

#include "EdgeRefine.h"
#include "ModelSegmenter.h"
#include "ParvelError.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>

std::shared_ptr<const SubjectAnalysis>
SubjectAnalysis::analyze(const QImage& image, std::shared_ptr<Segmenter> segmenter,
                         const StopToken& stop) {
    if (!segmenter)
        segmenter = ModelSegmenter::shared();
    // Filled here and never written again once returned; dropped if anything throws.
    std::shared_ptr<SubjectAnalysis> analysis(new SubjectAnalysis());
    analysis->image_ = image;

    if (segmenter->supportsInstances()) {
        const auto observations = segmenter->segmentInstances(image, stop);
        if (observations.empty() || !observations.front())
            throw ParvelError::noSubject();
        const auto& observation = observations.front();
        if (observation->allInstances().empty())
            throw ParvelError::noSubject();
        analysis->handler_ = std::move(segmenter);
        analysis->instances_ = observation->allInstances();
        analysis->labels_ = readLabels(observation->instanceMask());
        // The edge is refined once, here: the observation is kept with its probability moved
        // onto the image's edges at full size, so every subject's mask is a cut of it.
        const QSize extent = image.size();
        const cv::Mat& grid = observation->probability();
        const Mask probability = fit(observation->scaledMask(analysis->instances_, extent), extent);
        const int radius = EdgeRefine::radiusFor(extent, QSize(grid.cols, grid.rows));
        const Mask refined =
            EdgeRefine::solidInterior(EdgeRefine::refine(probability, image, radius), probability,
                                      EdgeRefine::reachOf(radius));
        analysis->observation_ = std::make_shared<const InstanceObservation>(
            refined.plane(), observation->owners(), observation->labels(), analysis->instances_);
        return analysis;
    }

    const std::optional<cv::Mat> person = segmenter->segmentPerson(image, stop);
    if (!person || person->empty())
        throw ParvelError::noSubject();
    cv::Mat plane;
    person->convertTo(plane, CV_32F, 1.0 / 255.0);
    const Mask grid(plane);
    const Mask probability = fit(grid, image.size());
    const int radius = EdgeRefine::radiusFor(image.size(), grid.size());
    analysis->personMask_ = EdgeRefine::solidInterior(
        EdgeRefine::refine(probability, image, radius), probability, EdgeRefine::reachOf(radius));
    return analysis;
}

Mask SubjectAnalysis::mask(std::optional<qint64> selected) const {
    const QSize extent = image_.size();
    if (handler_ && handler_->supportsInstances() && observation_) {
        // `selected` goes to the service as it is, even when it names no subject.
        const std::set<qint64> wanted = selected ? std::set<qint64>{*selected} : instances_;
        return fit(handler_->scaledMask(*observation_, wanted, extent), extent);
    }
    if (personMask_)
        return *personMask_;
    throw ParvelError::noSubject();
}

qint64 SubjectAnalysis::label(QPointF normalized) const {
    if (!labels_ || labels_->width <= 0 || labels_->height <= 0)
        return 0;
    if (!std::isfinite(normalized.x()) || !std::isfinite(normalized.y()))
        return 0;
    // Clamped as doubles first, so far-away points cannot overflow the conversion.
    const auto cell = [](double at, qint64 cells) {
        return qint64(std::clamp(std::trunc(at * double(cells)), 0.0, double(cells - 1)));
    };
    return labels_->at(cell(normalized.x(), labels_->width), cell(normalized.y(), labels_->height));
}

std::optional<LabelMap> SubjectAnalysis::readLabels(const LabelBuffer& buffer) {
    if (!buffer.base || buffer.width <= 0 || buffer.height <= 0 ||
        buffer.bytesPerRow < buffer.width)
        return std::nullopt;
    LabelMap map;
    map.width = buffer.width;
    map.height = buffer.height;
    map.data.assign(std::size_t(buffer.width * buffer.height), 0);
    // Row padding (bytesPerRow beyond width) is left behind.
    for (qint64 y = 0; y < buffer.height; ++y)
        std::memcpy(map.data.data() + y * buffer.width, buffer.base + y * buffer.bytesPerRow,
                    std::size_t(buffer.width));
    return map;
}

Mask SubjectAnalysis::fit(const Mask& mask, QSize size) {
    if (mask.isNull() || size.isEmpty())
        return mask;
    const double sx = double(size.width()) / mask.width();
    const double sy = double(size.height()) / mask.height();
    if (std::abs(sx - 1.0) < 0.0001 && std::abs(sy - 1.0) < 0.0001)
        return mask;
    // Each axis on its own: a mask of another aspect is stretched, anchored at (0, 0).
    cv::Mat scaled;
    cv::resize(mask.plane(), scaled, cv::Size(size.width(), size.height()), 0, 0, cv::INTER_LINEAR);
    return Mask(scaled);
}

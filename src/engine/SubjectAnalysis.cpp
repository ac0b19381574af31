#include "SubjectAnalysis.h"

#include "ParvelError.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>

// Provisional: the segmentation change replaces this file.
std::shared_ptr<const SubjectAnalysis>
SubjectAnalysis::analyze(const QImage& image, std::shared_ptr<Segmenter> segmenter) {
    std::shared_ptr<SubjectAnalysis> analysis(new SubjectAnalysis);
    analysis->image_ = image;
    if (segmenter->supportsInstances()) {
        const auto results = segmenter->segmentInstances(image);
        if (results.empty())
            throw ParvelError::noSubject();
        const auto& observation = results.front();
        if (observation->allInstances().empty())
            throw ParvelError::noSubject();
        analysis->handler_ = segmenter;
        analysis->observation_ = observation;
        analysis->instances_ = observation->allInstances();
        analysis->labels_ = readLabels(observation->instanceMask());
        return analysis;
    }
    const std::optional<cv::Mat> person = segmenter->segmentPerson(image);
    if (!person || person->empty())
        throw ParvelError::noSubject();
    cv::Mat plane;
    person->convertTo(plane, CV_32FC1, 1.0 / 255.0);
    analysis->personMask_ = Mask(plane);
    return analysis;
}

Mask SubjectAnalysis::mask(std::optional<qint64> selected) const {
    const QSize extent = image_.size();
    if (handler_ && handler_->supportsInstances() && observation_) {
        const std::set<qint64> wanted = selected ? std::set<qint64>{*selected} : instances_;
        return fit(handler_->scaledMask(*observation_, wanted, extent), extent);
    }
    if (personMask_)
        return fit(*personMask_, extent);
    throw ParvelError::noSubject();
}

qint64 SubjectAnalysis::label(QPointF normalized) const {
    if (!labels_ || labels_->width <= 0 || labels_->height <= 0)
        return 0;
    const auto cell = [](double t, qint64 n) {
        return std::clamp<qint64>(qint64(std::trunc(t * double(n))), 0, n - 1);
    };
    return labels_->at(cell(normalized.x(), labels_->width), cell(normalized.y(), labels_->height));
}

std::optional<LabelMap> SubjectAnalysis::readLabels(const LabelBuffer& buffer) {
    if (!buffer.base)
        return std::nullopt;
    LabelMap map{buffer.width, buffer.height,
                 std::vector<std::uint8_t>(buffer.width * buffer.height)};
    for (qint64 y = 0; y < buffer.height; ++y)
        std::memcpy(map.data.data() + y * buffer.width, buffer.base + y * buffer.bytesPerRow,
                    buffer.width);
    return map;
}

Mask SubjectAnalysis::fit(const Mask& mask, QSize size) {
    const double sx = double(size.width()) / mask.width();
    const double sy = double(size.height()) / mask.height();
    if (std::abs(sx - 1) < 0.0001 && std::abs(sy - 1) < 0.0001)
        return mask;
    cv::Mat scaled;
    cv::resize(mask.plane(), scaled, {size.width(), size.height()}, 0, 0, cv::INTER_LINEAR);
    return Mask(scaled);
}

/*
 * Turns an image into an immutable result holding a soft subject mask at image size and a label
 * grid that says which subject lies under a point. A service that offers readings gives one
 * probability plane, or one for the image and one for its mirror image, merged by combine(). Both
 * routes pass through fromProbability(), which splits the subjects and refines the edges, then
 * observe(), which stores the outcome. Other services go through ofReadings(), which asks for
 * instances or else a single person mask. Afterwards mask() and label() only read what was stored,
 * while readAgain() and otherReading() build new analyses from the planes kept in this one.
 */
#include "SubjectAnalysis.h"

#include "EdgeRefine.h"
#include "ModelSegmenter.h"
#include "ParallelFor.h"
#include "ParvelError.h"
#include "SubjectSplit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <opencv2/imgproc.hpp>

std::shared_ptr<const SubjectAnalysis>
SubjectAnalysis::analyze(const QImage& image, std::shared_ptr<Segmenter> segmenter,
                         const StopToken& stop, int readings) {
    if (!segmenter)
        segmenter = ModelSegmenter::shared();
    return ofReadings(image, segmenter, SubjectAnalysis::readings(image, segmenter, stop, readings),
                      stop);
}

// Empty planes are the signal to ofReadings() that the service offers no readings and must be
// asked for instances or a person instead. The null check comes after that return, so such a
// service receives even a null image.
SubjectAnalysis::Readings SubjectAnalysis::readings(const QImage& image,
                                                    std::shared_ptr<Segmenter> segmenter,
                                                    const StopToken& stop, int readings) {
    if (!segmenter)
        segmenter = ModelSegmenter::shared();
    if (!segmenter->offersReadings())
        return {};
    if (image.isNull())
        throw ParvelError::noSubject();
    Readings read;
    read.first = segmenter->reading(image, false, stop);
    // Below 2 the mirrored plane stays empty, and ofReadings() then builds the analysis from the
    // first alone.
    if (readings >= 2)
        read.mirrored = segmenter->reading(image, true, stop);
    return read;
}

std::shared_ptr<const SubjectAnalysis>
SubjectAnalysis::ofReadings(const QImage& image, std::shared_ptr<Segmenter> segmenter,
                            const Readings& readings, const StopToken& stop) {
    if (!segmenter)
        segmenter = ModelSegmenter::shared();
    if (!readings.first.empty()) {
        if (!readings.mirrored.empty())
            return combine(image, segmenter, readings.first, readings.mirrored);
        std::shared_ptr<SubjectAnalysis> analysis =
            fromProbability(image, segmenter, readings.first);
        // Kept so that readAgain() can combine it with a mirrored reading without running the
        // first forward a second time.
        analysis->first_ = readings.first;
        return analysis;
    }

    // Filled here and never written again once returned; dropped if anything throws.
    std::shared_ptr<SubjectAnalysis> analysis(new SubjectAnalysis());
    // Must be set before observe(), which takes the target size and the edges from it.
    analysis->image_ = image;
    if (segmenter->supportsInstances()) {
        const auto observations = segmenter->segmentInstances(image, stop);
        if (observations.empty() || !observations.front())
            throw ParvelError::noSubject();
        const auto& observation = observations.front();
        if (observation->allInstances().empty())
            throw ParvelError::noSubject();
        // Moved only here, after its last use. On the person path below handler_ stays null, which
        // sends mask() to personMask_.
        analysis->handler_ = std::move(segmenter);
        analysis->observe(*observation);
        return analysis;
    }

    const std::optional<cv::Mat> person = segmenter->segmentPerson(image, stop);
    if (!person || person->empty())
        throw ParvelError::noSubject();
    cv::Mat plane;
    // Bytes become the 0..1 range that the refinement works in: 255 gives 1.0 and 51 gives 0.2.
    person->convertTo(plane, CV_32F, 1.0 / 255.0);
    const Mask grid(plane);
    const Mask probability = fit(grid, image.size());
    // The radius depends on the grid's own size, so the size from before fit() is passed; the
    // fitted mask already has the image's.
    analysis->personMask_ = refined(probability, image, grid.size());
    return analysis;
}

std::shared_ptr<const SubjectAnalysis>
SubjectAnalysis::analyzeFirst(const QImage& image, std::shared_ptr<Segmenter> segmenter,
                              const StopToken& stop) {
    if (!segmenter)
        segmenter = ModelSegmenter::shared();
    if (!segmenter->offersReadings() || image.isNull())
        return analyze(image, std::move(segmenter), stop, 1);
    const cv::Mat first = segmenter->reading(image, false, stop);
    try {
        std::shared_ptr<SubjectAnalysis> analysis = fromProbability(image, segmenter, first);
        analysis->first_ = first;
        return analysis;
    } catch (const ParvelError& error) {
        // Only a missing subject leads to the second reading. Other errors, and a stop request,
        // leave at once.
        if (error.kind() != ParvelError::Kind::noSubject)
            throw;
    }
    // The other reading may find what this one missed.
    return combine(image, segmenter, first, segmenter->reading(image, true, stop));
}

Mask SubjectAnalysis::refined(const Mask& probability, const QImage& image, QSize grid) {
    const int radius = EdgeRefine::radiusFor(image.size(), grid);
    return EdgeRefine::refineSolid(probability, image, radius);
}

// Needs image_ set. `whole` is the already refined mask of the entire probability, given by
// fromProbability() to save a second refinement.
void SubjectAnalysis::observe(const InstanceObservation& observation,
                              const std::optional<Mask>& whole) {
    instances_ = observation.allInstances();
    labels_ = readLabels(observation.instanceMask());
    // The edge is refined once, here: the observation is kept with its probability moved
    // onto the image's edges at full size, so every subject's mask is a cut of it.
    const QSize extent = image_.size();
    const cv::Mat& grid = observation.probability();
    // `whole` fits only when no cell is background. A background cell of probability 0.4 would
    // still show 0.4 in it, whereas scaledMask() gives 0 there, so in that case the cut is made
    // first and refined afterwards.
    const Mask refinedMask = whole && observation.ownsEveryCell()
                                 ? *whole
                                 : refined(fit(observation.scaledMask(instances_, extent), extent),
                                           image_, QSize(grid.cols, grid.rows));
    // Owners and labels keep their own resolution beside the full-size probability, since
    // scaledMask() scales each plane separately.
    observation_ = std::make_shared<const InstanceObservation>(
        refinedMask.plane(), observation.owners(), observation.labels(), instances_);
}

// The split task holds references to the arguments. That is sound even if the refinement throws,
// because the future from std::async waits for its task when destroyed. An exception inside the
// split comes out of get().
std::shared_ptr<SubjectAnalysis>
SubjectAnalysis::fromProbability(const QImage& image, std::shared_ptr<Segmenter> segmenter,
                                 const cv::Mat& probability) {
    // The split runs beside the refinement: with every subject wanted, as the split leaves
    // them, the refinement reads the probability alone.
    auto splitting = std::async(std::launch::async, [&image, &probability] {
        return SubjectSplit::split(probability, image);
    });
    const Mask whole = refined(
        fit(InstanceObservation::scaledProbability(probability, image.size()), image.size()), image,
        QSize(probability.cols, probability.rows));
    const auto observation = splitting.get();
    if (!observation || observation->allInstances().empty())
        throw ParvelError::noSubject();
    std::shared_ptr<SubjectAnalysis> analysis(new SubjectAnalysis());
    analysis->image_ = image;
    analysis->handler_ = std::move(segmenter);
    analysis->observe(*observation, whole);
    return analysis;
}

std::shared_ptr<const SubjectAnalysis>
SubjectAnalysis::combine(const QImage& image, std::shared_ptr<Segmenter> segmenter,
                         const cv::Mat& first, const cv::Mat& mirrored) {
    const cv::Mat combined = combineReadings(first, mirrored);
    std::shared_ptr<SubjectAnalysis> analysis = fromProbability(image, segmenter, combined);
    analysis->reading_ = Reading::combined;
    analysis->agreement_ = maskAgreement(first, mirrored);
    // When the readings disagree, the one further from the combination is kept for otherReading().
    // With agreements of 0.6 for the first and 0.8 for the mirrored, the first is kept; a tie also
    // keeps the first.
    if (*analysis->agreement_ < kAgreementBound)
        analysis->other_ =
            maskAgreement(first, combined) <= maskAgreement(mirrored, combined) ? first : mirrored;
    return analysis;
}

// Runs the mirrored forward only and returns a new analysis, leaving this one unchanged for those
// who share it.
std::shared_ptr<const SubjectAnalysis> SubjectAnalysis::readAgain(const StopToken& stop) const {
    if (!canReadAgain() || !handler_)
        throw SegmenterError(QStringLiteral("This analysis cannot be read again."));
    return combine(image_, handler_, first_, handler_->reading(image_, true, stop));
}

// Null unless combine() kept a reading. The result keeps the agreement figure but no further
// alternative.
std::shared_ptr<const SubjectAnalysis> SubjectAnalysis::otherReading() const {
    if (other_.empty())
        return nullptr;
    std::shared_ptr<SubjectAnalysis> analysis = fromProbability(image_, handler_, other_);
    analysis->reading_ = Reading::other;
    analysis->agreement_ = agreement_;
    return analysis;
}

// The result has the first reading's size. For 0.9 and 0.5, on is sqrt(0.45) = 0.671 and off is
// sqrt(0.05) = 0.224, which gives 0.75.
cv::Mat SubjectAnalysis::combineReadings(const cv::Mat& first, const cv::Mat& second) {
    CV_Assert(first.type() == CV_32FC1 && second.type() == CV_32FC1);
    cv::Mat other = second;
    // `other` shares the pixels of `second` until here; the new size makes resize allocate a
    // buffer, so the caller's plane is not written.
    if (other.size() != first.size())
        cv::resize(second, other, first.size(), 0, 0, cv::INTER_LINEAR);
    cv::Mat combined(first.size(), CV_32FC1);
    // Without these bounds a 0 in one reading would force 0 whatever the other said, and 0 against
    // 1 would divide 0 by 0.
    constexpr float low = kLogitClamp, high = 1.0f - kLogitClamp;
    parallelFor(cv::Range(0, first.rows), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const float* a = first.ptr<float>(y);
            const float* b = other.ptr<float>(y);
            float* out = combined.ptr<float>(y);
            for (int x = 0; x < first.cols; ++x) {
                // sigmoid((logit p + logit q) / 2), without a logarithm or an exponential. Each
                // complement is clamped on its own: 1 - clamp(p) is not exact in float near 1.
                const float on =
                    std::sqrt(std::clamp(a[x], low, high) * std::clamp(b[x], low, high));
                const float off = std::sqrt(std::clamp(1.0f - a[x], low, high) *
                                            std::clamp(1.0f - b[x], low, high));
                out[x] = on / (on + off);
            }
        }
    });
    return combined;
}

// Intersection over union of the thresholded planes, at the first one's size: 80 shared pixels out
// of 100 set in either give 0.8. Two planes with nothing set count as full agreement, which also
// avoids dividing by zero.
double SubjectAnalysis::maskAgreement(const cv::Mat& first, const cv::Mat& second) {
    cv::Mat other = second;
    if (other.size() != first.size())
        cv::resize(second, other, first.size(), 0, 0, cv::INTER_LINEAR);
    const cv::Mat a = first >= SubjectSplit::kThreshold, b = other >= SubjectSplit::kThreshold;
    const int both = cv::countNonZero(a & b), either = cv::countNonZero(a | b);
    return either == 0 ? 1.0 : double(both) / double(either);
}

Mask SubjectAnalysis::mask(std::optional<qint64> selected) const {
    const QSize extent = image_.size();
    if (handler_ && handler_->supportsInstances() && observation_) {
        // `selected` goes to the service as it is, even when it names no subject.
        const std::set<qint64> wanted = selected ? std::set<qint64>{*selected} : instances_;
        // The stored probability is already refined, so a selection costs a cut and no new
        // refinement. fit() covers a service that answers at another size.
        return fit(handler_->scaledMask(*observation_, wanted, extent), extent);
    }
    if (personMask_)
        return *personMask_;
    throw ParvelError::noSubject();
}

qint64 SubjectAnalysis::label(QPointF normalized) const {
    if (!labels_ || labels_->width <= 0 || labels_->height <= 0)
        return 0;
    // A NaN would pass through std::clamp unchanged, and converting it to an integer is undefined.
    if (!std::isfinite(normalized.x()) || !std::isfinite(normalized.y()))
        return 0;
    // Clamped as doubles first, so far-away points cannot overflow the conversion.
    const auto cell = [](double at, qint64 cells) {
        // With 100 cells, 0.5 gives cell 50, 1.0 gives 100 and is held to 99, and -0.2 gives 0, so
        // points outside the image take the border cell's label.
        return qint64(std::clamp(std::trunc(at * double(cells)), 0.0, double(cells - 1)));
    };
    return labels_->at(cell(normalized.x(), labels_->width), cell(normalized.y(), labels_->height));
}

// Copies the labels, because the buffer is valid only while its owner lives. With width 4 and 6
// bytes per row, row 2 is read from offset 12 and written at offset 8.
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
    // Also keeps the divisions below from meeting a zero width or height.
    if (mask.isNull() || size.isEmpty())
        return mask;
    const double sx = double(size.width()) / mask.width();
    const double sy = double(size.height()) / mask.height();
    // The tolerance absorbs rounding in the ratio, not a real difference: 4000 against 4001 pixels
    // is off by 0.00025 and is still resized.
    if (std::abs(sx - 1.0) < 0.0001 && std::abs(sy - 1.0) < 0.0001)
        return mask;
    // Each axis on its own: a mask of another aspect is stretched, anchored at (0, 0).
    cv::Mat scaled;
    cv::resize(mask.plane(), scaled, cv::Size(size.width(), size.height()), 0, 0, cv::INTER_LINEAR);
    return Mask(scaled);
}

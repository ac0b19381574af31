/*
 * Answers segmentation requests from values stored in the object, without looking at the picture
 * or the stop token, and throws when asked for the path a double does not serve.
 */
#include "TestSegmenters.h"

#include <stdexcept>

std::vector<std::shared_ptr<const InstanceObservation>>
InstanceTestSegmenter::segmentInstances(const QImage&, const StopToken&) {
    // A set error wins over the observations and stays for later calls.
    if (failure_)
        throw SegmenterError(*failure_);
    return observations_;
}

std::optional<cv::Mat> InstanceTestSegmenter::segmentPerson(const QImage&, const StopToken&) {
    throw std::logic_error("the person path was taken although instances are offered");
}

std::vector<std::shared_ptr<const InstanceObservation>>
PersonOnlyTestSegmenter::segmentInstances(const QImage&, const StopToken&) {
    throw std::logic_error("instances were asked of a service that offers none");
}

std::optional<cv::Mat> PersonOnlyTestSegmenter::segmentPerson(const QImage&, const StopToken&) {
    if (failure_)
        throw SegmenterError(*failure_);
    return person_;
}

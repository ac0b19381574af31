/*
 * Splits one probability map into numbered subjects on a grid no larger than the image. split()
 * shrinks the map, thresholds it, finds connected regions, drops the small ones and numbers the
 * rest by size; nearestOwners() then gives every cell to its closest subject. The owner map
 * therefore covers the background too, while the label map is 0 there.
 */
#include "SubjectSplit.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace SubjectSplit {

QSize gridSize(QSize image) {
    const int longest = std::max(image.width(), image.height());
    if (longest <= 0)
        return {};
    // An image within kMaxGridSide keeps its own size. The floor of 1 below stops a very thin
    // image from rounding to no cells on its short side.
    const int side = std::min(kMaxGridSide, longest);
    const auto along = [&](int length) {
        return std::max(1, int(std::lround(double(length) * side / longest)));
    };
    return {along(image.width()), along(image.height())};
}

namespace {

// Each cell's nearest subject, from the seeds (subject numbers, 0 elsewhere).
cv::Mat nearestOwners(const cv::Mat& seeds, int subjects) {
    if (subjects == 1)
        return cv::Mat(seeds.size(), CV_8UC1, cv::Scalar(1));
    cv::Mat sites = seeds == 0; // distanceTransform measures to the zero cells
    cv::Mat distance, nearest;
    // split() finds its regions with 8-connectivity, so seeds of different subjects never touch
    // and each region numbered here belongs to one subject.
    cv::distanceTransform(sites, distance, nearest, cv::DIST_L2, cv::DIST_MASK_5,
                          cv::DIST_LABEL_CCOMP);

    // The transform numbers the seed regions its own way; read back which subject each is.
    double highest = 0.0;
    cv::minMaxLoc(nearest, nullptr, &highest);
    std::vector<std::uint8_t> subjectOf(std::size_t(highest) + 1, 0);
    for (int y = 0; y < seeds.rows; ++y) {
        const auto* seed = seeds.ptr<std::uint8_t>(y);
        const auto* region = nearest.ptr<int>(y);
        for (int x = 0; x < seeds.cols; ++x)
            if (seed[x])
                subjectOf[region[x]] = seed[x];
    }
    cv::Mat owners(seeds.size(), CV_8UC1);
    for (int y = 0; y < seeds.rows; ++y) {
        const auto* region = nearest.ptr<int>(y);
        auto* owner = owners.ptr<std::uint8_t>(y);
        for (int x = 0; x < seeds.cols; ++x)
            owner[x] = subjectOf[region[x]];
    }
    return owners;
}

} // namespace

// Returns null for empty input, and also when no region reaches the minimum area.
std::shared_ptr<const InstanceObservation> split(const cv::Mat& probability, QSize image) {
    const QSize grid = gridSize(image);
    if (probability.empty() || grid.isEmpty())
        return nullptr;

    cv::Mat map;
    cv::resize(probability, map, cv::Size(grid.width(), grid.height()), 0, 0, cv::INTER_AREA);
    const cv::Mat foreground = map >= kThreshold;

    cv::Mat components, stats, centroids;
    const int count =
        cv::connectedComponentsWithStats(foreground, components, stats, centroids, 8, CV_32S);
    const double minimumArea = std::max(1.0, kSpeckFraction * double(map.total()));
    std::vector<int> kept;
    // Component 0 is the background, so the search starts at 1.
    for (int c = 1; c < count; ++c)
        if (stats.at<int>(c, cv::CC_STAT_AREA) >= minimumArea)
            kept.push_back(c);
    if (kept.empty())
        return nullptr;
    // Largest first; equal areas keep raster order, so the numbering is deterministic.
    std::stable_sort(kept.begin(), kept.end(), [&](int a, int b) {
        return stats.at<int>(a, cv::CC_STAT_AREA) > stats.at<int>(b, cv::CC_STAT_AREA);
    });
    if (kept.size() > std::size_t(kMaxSubjects))
        kept.resize(kMaxSubjects);

    // Dropped regions keep 0 and seed nothing. With areas 5, 90 and 40 for regions 1 to 3 and a
    // minimum of 10, number becomes {0, 0, 1, 2}.
    std::vector<std::uint8_t> number(count, 0);
    for (std::size_t i = 0; i < kept.size(); ++i)
        number[kept[i]] = std::uint8_t(i + 1);
    cv::Mat seeds(map.size(), CV_8UC1);
    for (int y = 0; y < map.rows; ++y) {
        const int* component = components.ptr<int>(y);
        auto* seed = seeds.ptr<std::uint8_t>(y);
        for (int x = 0; x < map.cols; ++x)
            seed[x] = number[component[x]];
    }

    cv::Mat owners = nearestOwners(seeds, int(kept.size()));
    // A dropped speck is still foreground, so its cells take the number of the nearest kept
    // subject here, not 0.
    cv::Mat labels = cv::Mat::zeros(map.size(), CV_8UC1);
    owners.copyTo(labels, foreground);

    std::set<qint64> instances;
    for (std::size_t i = 1; i <= kept.size(); ++i)
        instances.insert(qint64(i));
    // The probability goes in at its own size, while owners and labels are on the grid.
    return std::make_shared<const InstanceObservation>(probability, std::move(owners),
                                                       std::move(labels), std::move(instances));
}

} // namespace SubjectSplit

#include "SubjectSplit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace SubjectSplit {

QSize gridSize(QSize image) {
    const int longest = std::max(image.width(), image.height());
    if (longest <= 0)
        return {};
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
    // One label per seed cell: subjects that touch would share a connected label.
    cv::distanceTransform(sites, distance, nearest, cv::DIST_L2, cv::DIST_MASK_5,
                          cv::DIST_LABEL_PIXEL);

    // The transform numbers the seed cells its own way; read back which subject each is.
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

// Whether two floods that meet at `saddle` are two subjects in contact rather than the parts of
// one: the younger must be about as thick as the region at its thickest (limbs, heads and
// branches are thinner than the body they grow from), and the contact narrower than it but not
// a thin bridge (a handle, a leash, a bar: one thing).
bool isContact(float youngerPeak, float saddle, float radius) {
    return youngerPeak >= kMinSubjectThickness * radius && saddle >= kMinContact * youngerPeak &&
           saddle <= kMaxContact * youngerPeak;
}

// The parts of one component (`inside`, its bounding box's cells) as 1..K in `parts`, 0 outside.
// Returns K. The distance transform's maxima are flooded from the top down; when two floods
// meet at a saddle, the younger one's part stays a subject of its own if isContact() holds.
int splitComponent(const cv::Mat& inside, const cv::Mat& distance, cv::Mat& parts) {
    const int width = inside.cols, height = inside.rows;
    double radius = 0.0;
    cv::minMaxLoc(distance, nullptr, &radius, nullptr, nullptr, inside);
    parts = cv::Mat::zeros(inside.size(), CV_32SC1);

    // Cells sorted by distance, highest first: a counting sort on quarter-cell steps.
    constexpr float kStep = 0.25f;
    const int levels = int(radius / kStep) + 2;
    std::vector<int> start(std::size_t(levels) + 1, 0);
    const auto levelOf = [&](float d) { return std::min(levels - 1, int(d / kStep)); };
    for (int y = 0; y < height; ++y) {
        const auto* in = inside.ptr<std::uint8_t>(y);
        const auto* d = distance.ptr<float>(y);
        for (int x = 0; x < width; ++x)
            if (in[x])
                ++start[std::size_t(levels - 1 - levelOf(d[x])) + 1];
    }
    for (int l = 0; l < levels; ++l)
        start[std::size_t(l) + 1] += start[std::size_t(l)];
    // Each with its distance, which the flood reads in this order: looked up by cell, it
    // missed the cache for most of them.
    struct Ordered {
        int cell;
        float distance;
    };
    std::vector<Ordered> order(static_cast<std::size_t>(start[std::size_t(levels)]));
    {
        std::vector<int> next(start.begin(), start.end() - 1);
        for (int y = 0; y < height; ++y) {
            const auto* in = inside.ptr<std::uint8_t>(y);
            const auto* d = distance.ptr<float>(y);
            for (int x = 0; x < width; ++x)
                if (in[x])
                    order[std::size_t(next[std::size_t(levels - 1 - levelOf(d[x]))]++)] = {
                        y * width + x, d[x]};
        }
    }

    // Union-find over cells; each flood knows its peak and the subject it carries, if any.
    const float* dist = distance.ptr<float>();
    const auto at = [&](int cell) {
        return dist[(cell / width) * (distance.step1()) + cell % width];
    };
    std::vector<int> parent(std::size_t(width) * height, -1);
    std::vector<int> peak(parent.size(), -1);
    std::vector<int> subjectOfFlood(parent.size(), -1);
    const auto find = [&](int cell) {
        int root = cell;
        while (parent[std::size_t(root)] != root)
            root = parent[std::size_t(root)];
        while (parent[std::size_t(cell)] != root) {
            const int up = parent[std::size_t(cell)];
            parent[std::size_t(cell)] = root;
            cell = up;
        }
        return root;
    };
    struct Subject {
        int peak;    // the cell its core grows from
        float level; // its core: the cells above this distance joined to the peak
        int same;    // union-find among subjects: merged ones point to the older
    };
    std::vector<Subject> subjects;
    const auto subjectRoot = [&](int s) {
        while (subjects[std::size_t(s)].same != s)
            s = subjects[std::size_t(s)].same;
        return s;
    };
    const auto subjectFor = [&](int root) {
        int& s = subjectOfFlood[std::size_t(root)];
        if (s < 0) {
            s = int(subjects.size());
            subjects.push_back({peak[std::size_t(root)], 0.0f, s});
        }
        return subjectRoot(s);
    };

    std::array<int, 8> roots{};
    for (const auto& [cell, saddle] : order) {
        const int y = cell / width, x = cell - y * width;
        int found = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int nx = x + dx, ny = y + dy;
                if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= width || ny >= height)
                    continue;
                const int neighbour = ny * width + nx;
                if (parent[std::size_t(neighbour)] < 0)
                    continue;
                const int root = find(neighbour);
                if (std::find(roots.begin(), roots.begin() + found, root) == roots.begin() + found)
                    roots[found++] = root;
            }
        if (found == 0) { // a new maximum
            parent[std::size_t(cell)] = cell;
            peak[std::size_t(cell)] = cell;
            continue;
        }
        // The oldest flood takes the cell; the others meet it here, at a saddle.
        // At most eight: an insertion sort (std::sort's threshold of 16 trips -Warray-bounds).
        for (int i = 1; i < found; ++i)
            for (int j = i; j > 0 && at(peak[std::size_t(roots[std::size_t(j)])]) >
                                         at(peak[std::size_t(roots[std::size_t(j - 1)])]);
                 --j)
                std::swap(roots[std::size_t(j)], roots[std::size_t(j - 1)]);
        const int a = roots[0];
        for (int i = 1; i < found; ++i) {
            const int b = roots[i];
            int carried;
            if (isContact(at(peak[std::size_t(b)]), saddle, float(radius))) {
                const int older = subjectFor(a), younger = subjectFor(b);
                subjects[std::size_t(older)].level =
                    std::max(subjects[std::size_t(older)].level, saddle);
                subjects[std::size_t(younger)].level =
                    std::max(subjects[std::size_t(younger)].level, saddle);
                carried = older;
            } else {
                const int sa = subjectOfFlood[std::size_t(a)];
                const int sb = subjectOfFlood[std::size_t(b)];
                if (sa >= 0 && sb >= 0) {
                    const int ra = subjectRoot(sa), rb = subjectRoot(sb);
                    if (ra != rb)
                        subjects[std::size_t(rb)].same = ra;
                    carried = ra;
                } else {
                    carried = sa >= 0 ? sa : sb;
                }
            }
            parent[std::size_t(b)] = a;
            subjectOfFlood[std::size_t(a)] = carried;
        }
        parent[std::size_t(cell)] = a;
    }
    if (subjects.empty()) {
        parts.setTo(1, inside);
        return 1;
    }

    // Each subject's core, grown from its peak over the cells above its level.
    std::vector<int> number(subjects.size(), 0);
    int count = 0;
    cv::Mat cores = cv::Mat::zeros(inside.size(), CV_8UC1);
    std::vector<int> stack;
    for (std::size_t s = 0; s < subjects.size(); ++s) {
        const int root = subjectRoot(int(s));
        if (!number[std::size_t(root)])
            number[std::size_t(root)] = ++count;
        const std::uint8_t label = std::uint8_t(number[std::size_t(root)]);
        const float level = subjects[s].level;
        stack.assign(1, subjects[s].peak);
        while (!stack.empty()) {
            const int c = stack.back();
            stack.pop_back();
            const int x = c % width, y = c / width;
            // Cells are flooded in quarter steps, so the two floods may already touch within
            // the saddle's own step: the core keeps to the steps above it.
            if (cores.at<std::uint8_t>(y, x) || !inside.at<std::uint8_t>(y, x) ||
                (c != subjects[s].peak && levelOf(at(c)) <= levelOf(level)))
                continue;
            cores.at<std::uint8_t>(y, x) = label;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if (nx >= 0 && ny >= 0 && nx < width && ny < height)
                        stack.push_back(ny * width + nx);
                }
        }
    }
    if (count == 1) {
        parts.setTo(1, inside);
        return 1;
    }
    // The rest of the component goes to the nearest core.
    cv::Mat owners = nearestOwners(cores, count);
    owners.convertTo(parts, CV_32SC1);
    parts.setTo(0, inside == 0);
    return count;
}

// The image at the grid's size as smoothed Lab, and its edge strength.
struct Evidence {
    cv::Mat rgb;   // CV_8UC3
    cv::Mat lab;   // CV_32FC3
    cv::Mat edges; // CV_32FC1: the colour gradient's magnitude
    cv::Mat near;  // edges, each cell's strongest within kEdgeReach
};

Evidence evidenceOf(const cv::Mat& colour, cv::Size grid) {
    prepare();
    // To the grid first: the image may be many times its size. Averaging by a whole factor
    // first is several times faster than the uneven step alone.
    cv::Mat small = colour, unit;
    const int factor = std::min(colour.cols / grid.width, colour.rows / grid.height);
    if (factor >= 2)
        cv::resize(colour, small, cv::Size(colour.cols / factor, colour.rows / factor), 0, 0,
                   cv::INTER_AREA);
    cv::resize(small, small, grid, 0, 0, cv::INTER_AREA);
    if (small.channels() == 4)
        cv::cvtColor(small, small, cv::COLOR_RGBA2RGB);
    Evidence evidence;
    evidence.rgb = small;
    // The 8-bit conversion is a table, many times faster; its L is scaled back to 0..100.
    cv::cvtColor(small, unit, cv::COLOR_RGB2Lab);
    unit.convertTo(evidence.lab, CV_32F);
    cv::multiply(evidence.lab, cv::Scalar(100.0 / 255.0, 1.0, 1.0), evidence.lab);
    // JPEG blocks and grain are not edges.
    cv::GaussianBlur(evidence.lab, evidence.lab, cv::Size(), 1.0);
    cv::Mat dx, dy;
    cv::Scharr(evidence.lab, dx, CV_32F, 1, 0);
    cv::Scharr(evidence.lab, dy, CV_32F, 0, 1);
    // In place: the temporaries of the plain expression cost more than the arithmetic.
    cv::multiply(dx, dx, dx);
    cv::multiply(dy, dy, dy);
    cv::add(dx, dy, dx);
    cv::transform(dx, evidence.edges, cv::Matx13f(1.0f, 1.0f, 1.0f));
    cv::sqrt(evidence.edges, evidence.edges);
    // The cut between cores lies within a few cells of the real contact.
    const int reach = 2 * kEdgeReach + 1;
    cv::dilate(evidence.edges, evidence.near,
               cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(reach, reach)));
    return evidence;
}

// The cut between cores lies where the outline's necks put it, not where one subject ends:
// within half the thinner part's thickness of it, the image's own edges draw it again.
void followEdges(cv::Mat& parts, int n, const cv::Mat& inside, const cv::Mat& distance,
                 const cv::Mat& rgb) {
    const int width = parts.cols, height = parts.rows;
    std::vector<float> radius(std::size_t(n) + 1, 0.0f);
    cv::Mat cut(parts.size(), CV_8UC1, cv::Scalar(255));
    for (int y = 0; y < height; ++y) {
        const int* part = parts.ptr<int>(y);
        for (int x = 0; x < width; ++x) {
            if (!part[x])
                continue;
            radius[std::size_t(part[x])] =
                std::max(radius[std::size_t(part[x])], distance.at<float>(y, x));
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if (nx >= 0 && ny >= 0 && nx < width && ny < height) {
                        const int other = parts.at<int>(ny, nx);
                        if (other && other != part[x])
                            cut.at<std::uint8_t>(y, x) = 0;
                    }
                }
        }
    }
    const float band = 0.5f * *std::min_element(radius.begin() + 1, radius.end());
    cv::Mat fromCut;
    cv::distanceTransform(cut, fromCut, cv::DIST_L2, cv::DIST_MASK_5);
    // The background is a marker of its own, so the cut stays inside the component.
    cv::Mat markers(parts.size(), CV_32SC1, cv::Scalar(n + 1));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (inside.at<std::uint8_t>(y, x))
                markers.at<int>(y, x) = fromCut.at<float>(y, x) > band ? parts.at<int>(y, x) : 0;
    cv::Mat image = rgb.clone();
    cv::watershed(image, markers);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            if (!inside.at<std::uint8_t>(y, x))
                continue;
            int m = markers.at<int>(y, x);
            if (m == -1) { // on the drawn line: the side whose colour it has
                const cv::Vec3i colour = rgb.at<cv::Vec3b>(y, x);
                int closest = std::numeric_limits<int>::max();
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = x + dx, ny = y + dy;
                        if (nx < 0 || ny < 0 || nx >= width || ny >= height)
                            continue;
                        const int side = markers.at<int>(ny, nx);
                        if (side < 1 || side > n)
                            continue;
                        const cv::Vec3i other = rgb.at<cv::Vec3b>(ny, nx);
                        const int difference = (colour - other).dot(colour - other);
                        if (difference < closest) {
                            closest = difference;
                            m = side;
                        }
                    }
            }
            if (m >= 1 && m <= n)
                parts.at<int>(y, x) = m;
        }
}

// Merges the parts of one component (1..n in `parts`) whose contact the image does not confirm:
// two subjects differ in colour by more than the colours vary within them, and the cut between
// them runs along an edge clearly stronger than their own texture. Without the image nothing is
// confirmed. Returns the number of parts left, renumbered 1..K.
int mergeUnconfirmed(cv::Mat& parts, int n, const cv::Mat& inside, const cv::Mat& distance,
                     const Evidence* evidence, const cv::Rect& box) {
    if (n <= 1)
        return n;
    if (!evidence) {
        parts.setTo(1, inside);
        return 1;
    }
    const cv::Mat lab = evidence->lab(box), edges = evidence->edges(box),
                  near = evidence->near(box);
    const int width = parts.cols, height = parts.rows;
    followEdges(parts, n, inside, distance, evidence->rgb(box));
    const auto index = [&](int a, int b) { return std::size_t(a) * std::size_t(n + 1) + b; };
    std::vector<double> cutEdge(std::size_t(n + 1) * (n + 1), 0.0);
    std::vector<int> cutCells(cutEdge.size(), 0);
    // Cells on the outline or a cut, whose texture is not the body's.
    cv::Mat rim(parts.size(), CV_8UC1, cv::Scalar(255));
    for (int y = 0; y < height; ++y) {
        const int* part = parts.ptr<int>(y);
        for (int x = 0; x < width; ++x) {
            if (!part[x])
                continue;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    const int other = (nx < 0 || ny < 0 || nx >= width || ny >= height)
                                          ? 0
                                          : parts.at<int>(ny, nx);
                    if (other == part[x])
                        continue;
                    rim.at<std::uint8_t>(y, x) = 0;
                    if (other) {
                        cutEdge[index(part[x], other)] += near.at<float>(y, x);
                        ++cutCells[index(part[x], other)];
                    }
                }
        }
    }
    cv::Mat fromRim;
    cv::distanceTransform(rim, fromRim, cv::DIST_L2, cv::DIST_MASK_5);

    struct Statistics {
        cv::Vec3d sum{}, squares{};
        double texture = 0.0;
        int cells = 0, inner = 0;
    };
    std::vector<Statistics> of(std::size_t(n) + 1);
    for (int y = 0; y < height; ++y) {
        const int* part = parts.ptr<int>(y);
        for (int x = 0; x < width; ++x) {
            if (!part[x])
                continue;
            Statistics& st = of[std::size_t(part[x])];
            const cv::Vec3f c = lab.at<cv::Vec3f>(y, x);
            for (int k = 0; k < 3; ++k) {
                st.sum[k] += c[k];
                st.squares[k] += double(c[k]) * c[k];
            }
            ++st.cells;
            if (fromRim.at<float>(y, x) > float(2 * kEdgeReach)) {
                st.texture += edges.at<float>(y, x);
                ++st.inner;
            }
        }
    }

    std::vector<int> same(std::size_t(n) + 1);
    for (int i = 0; i <= n; ++i)
        same[std::size_t(i)] = i;
    const auto root = [&](int i) {
        while (same[std::size_t(i)] != i)
            i = same[std::size_t(i)];
        return i;
    };
    for (int a = 1; a <= n; ++a)
        for (int b = a + 1; b <= n; ++b) {
            const int cells = cutCells[index(a, b)] + cutCells[index(b, a)];
            if (!cells)
                continue;
            const double edge = (cutEdge[index(a, b)] + cutEdge[index(b, a)]) / cells;
            const Statistics &p = of[std::size_t(a)], &q = of[std::size_t(b)];
            const int inner = p.inner + q.inner;
            const double texture = inner ? (p.texture + q.texture) / inner : 0.0;
            double apart = 0.0, spread = 0.0;
            for (int k = 0; k < 3; ++k) {
                const double mp = p.sum[k] / p.cells, mq = q.sum[k] / q.cells;
                apart += (mp - mq) * (mp - mq);
                spread += (p.squares[k] / p.cells - mp * mp + q.squares[k] / q.cells - mq * mq) / 2;
            }
            apart = std::sqrt(apart);
            spread = std::sqrt(std::max(0.0, spread));
            // Strictly: a flat shape of one colour has neither spread nor texture.
            const bool confirmed = apart > kColourApart * spread && edge > kEdgeContrast * texture;
            if (!confirmed) {
                const int ra = root(a), rb = root(b);
                if (ra != rb)
                    same[std::size_t(std::max(ra, rb))] = std::min(ra, rb);
            }
        }
    std::vector<int> number(std::size_t(n) + 1, 0);
    int count = 0;
    for (int i = 1; i <= n; ++i)
        if (root(i) == i)
            number[std::size_t(i)] = ++count;
    for (int y = 0; y < height; ++y) {
        int* part = parts.ptr<int>(y);
        for (int x = 0; x < width; ++x)
            if (part[x])
                part[x] = number[std::size_t(root(part[x]))];
    }
    return count;
}

} // namespace

void prepare() {
    // OpenCV builds the tables on the first conversion, unguarded: once, here.
    static std::once_flag once;
    std::call_once(once, [] {
        const cv::Mat pixel(1, 1, CV_8UC3, cv::Scalar::all(0));
        cv::Mat lab;
        cv::cvtColor(pixel, lab, cv::COLOR_RGB2Lab);
    });
}

std::shared_ptr<const InstanceObservation> split(const cv::Mat& probability, QSize image,
                                                 const cv::Mat& colour) {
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
    for (int c = 1; c < count; ++c)
        if (stats.at<int>(c, cv::CC_STAT_AREA) >= minimumArea)
            kept.push_back(c);
    if (kept.empty())
        return nullptr;
    // Each component in its parts, over the distance to the background.
    cv::Mat distance;
    cv::distanceTransform(foreground, distance, cv::DIST_L2, cv::DIST_MASK_5);
    struct Piece {
        int component;
        int index;
        int area;
    };
    std::vector<Piece> found;
    std::vector<cv::Mat> partsOf(static_cast<std::size_t>(count));
    std::unique_ptr<Evidence> evidence; // read from the image only where a cut needs it
    for (const int c : kept) {
        const cv::Rect box(stats.at<int>(c, cv::CC_STAT_LEFT), stats.at<int>(c, cv::CC_STAT_TOP),
                           stats.at<int>(c, cv::CC_STAT_WIDTH),
                           stats.at<int>(c, cv::CC_STAT_HEIGHT));
        const cv::Mat inside = components(box) == c;
        cv::Mat& parts = partsOf[std::size_t(c)];
        int n = splitComponent(inside, distance(box), parts);
        if (n > 1 && !colour.empty() && !evidence)
            evidence = std::make_unique<Evidence>(evidenceOf(colour, map.size()));
        n = mergeUnconfirmed(parts, n, inside, distance(box), evidence.get(), box);
        std::vector<int> areas(std::size_t(n) + 1, 0);
        for (int y = 0; y < parts.rows; ++y) {
            const int* part = parts.ptr<int>(y);
            for (int x = 0; x < parts.cols; ++x)
                ++areas[std::size_t(part[x])];
        }
        for (int i = 1; i <= n; ++i)
            found.push_back({c, i, areas[std::size_t(i)]});
    }
    // Largest first; equal areas keep raster order, so the numbering is deterministic.
    std::stable_sort(found.begin(), found.end(),
                     [](const Piece& a, const Piece& b) { return a.area > b.area; });
    if (found.size() > std::size_t(kMaxSubjects))
        found.resize(kMaxSubjects);

    cv::Mat seeds = cv::Mat::zeros(map.size(), CV_8UC1);
    for (std::size_t i = 0; i < found.size(); ++i) {
        const int c = found[i].component;
        const cv::Rect box(stats.at<int>(c, cv::CC_STAT_LEFT), stats.at<int>(c, cv::CC_STAT_TOP),
                           stats.at<int>(c, cv::CC_STAT_WIDTH),
                           stats.at<int>(c, cv::CC_STAT_HEIGHT));
        seeds(box).setTo(std::uint8_t(i + 1), partsOf[std::size_t(c)] == found[i].index);
    }

    cv::Mat owners = nearestOwners(seeds, int(found.size()));
    cv::Mat labels = cv::Mat::zeros(map.size(), CV_8UC1);
    owners.copyTo(labels, foreground);

    std::set<qint64> instances;
    for (std::size_t i = 1; i <= found.size(); ++i)
        instances.insert(qint64(i));
    return std::make_shared<const InstanceObservation>(probability, std::move(owners),
                                                       std::move(labels), std::move(instances));
}

std::shared_ptr<const InstanceObservation> split(const cv::Mat& probability, const QImage& image) {
    // RGBX8888 is RGBA8888 with its alpha at 255, as the decoder gives an opaque photo: read
    // where it is. A copy of the whole image went before every split.
    const QImage rgba = image.format() == QImage::Format_RGBX8888
                            ? image
                            : image.convertToFormat(QImage::Format_RGBA8888);
    const cv::Mat colour(rgba.height(), rgba.width(), CV_8UC4, const_cast<uchar*>(rgba.constBits()),
                         std::size_t(rgba.bytesPerLine()));
    return split(probability, image.size(), colour);
}

} // namespace SubjectSplit

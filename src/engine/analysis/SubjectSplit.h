#pragma once

#include "Segmenter.h"

#include <QImage>
#include <QSize>
#include <memory>
#include <opencv2/core.hpp>

// Turns the model's soft foreground map into numbered subjects.
//
// On a grid with the image's aspect, the cells at or above kThreshold form 8-connected
// components; those smaller than kSpeckFraction of the grid are specks. The rest are the
// subjects, numbered 1..N by area, largest first (at most kMaxSubjects). Every cell then
// belongs to the nearest subject, so soft edges and specks stay in the masks; a click reads a
// subject only where the map is at or above the threshold.
//
// A component is split where it is made of subjects in contact: the maxima of its distance to
// the background are flooded from the top down, and where two floods meet, the younger stays a
// subject of its own when it is at least kMinSubjectThickness as thick as the component at its
// thickest and the saddle between them is kMinContact to kMaxContact of its thickness. Every
// cell of the component then goes to the nearest subject's core (its cells above that saddle).
// Near the neck the image's own edges redraw the cut (a watershed from the cores). The outline
// alone cannot tell a contact from a body's own narrowing, so a cut stands only where the image
// confirms it: the two sides' mean colours lie more than kColourApart of their spread apart, and
// the cut runs along an edge more than kEdgeContrast times as strong as their texture (edges
// within kEdgeReach cells count). Touching subjects of one colour stay one.
namespace SubjectSplit {

inline constexpr float kThreshold = 0.5f;
inline constexpr double kSpeckFraction = 0.001;
inline constexpr int kMaxSubjects = 255;
inline constexpr int kMaxGridSide = 1024;
inline constexpr float kMinSubjectThickness = 0.5f;
inline constexpr float kMinContact = 0.3f;
inline constexpr float kMaxContact = 0.8f;
inline constexpr double kColourApart = 1.0;
inline constexpr double kEdgeContrast = 2.0;
inline constexpr int kEdgeReach = 2;

// The grid for an image: its aspect, longest side min(kMaxGridSide, the image's).
QSize gridSize(QSize image);

// probability: CV_32FC1, 0..1, at any resolution (kept as it is for the masks).
// Returns nullptr when no subject is left.
// colour: the image, 8-bit RGB or RGBA at any resolution; without it touching subjects stay one.
std::shared_ptr<const InstanceObservation> split(const cv::Mat& probability, QSize image,
                                                 const cv::Mat& colour = {});
// The same, with the image's colours read from `image`.
std::shared_ptr<const InstanceObservation> split(const cv::Mat& probability, const QImage& image);

// Builds what the split's colour evidence builds once per process (OpenCV's tables for the
// Lab conversion, about 150 ms of one core). Any thread may call it, once or many times; the
// first split that needs them waits for a build already under way.
void prepare();

} // namespace SubjectSplit

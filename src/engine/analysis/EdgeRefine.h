#pragma once

#include "Mask.h"

#include <QImage>
#include <QSize>

// Moves the soft edge of a mask that was scaled up from the model's grid onto the edges of the
// full-resolution image, with a colour guided filter (He, Sun and Tang; box filters, O(N)).
//
// Only the part of the filter the image explains is added to the mask: q = p + GF(p) - GF0(p),
// where GF0 is the same filter with a flat guide (the double box blur the guided filter falls
// back to). Where the image has no edge the mask stays as it was, instead of being blurred.
//
// Only the band within twice the radius of a soft pixel is computed, the filter's whole reach:
// pixels outside it are exactly 0 or 1 in every window they could see, and keep their value.
namespace EdgeRefine {

// Colour variance (guide in 0..1) below which a window counts as flat: about 8 of 255 levels,
// above JPEG and sensor noise, so that noise is not copied into the mask.
inline constexpr double kRegularisation = 1e-3;
// Probabilities within this of 0 or 1 are certain: they round to 0 or 255 at 8 bits.
inline constexpr float kCertain = 0.5f / 255.0f;

// Two cells of the probability grid in image pixels (a cell at least a pixel), rounded up. The
// model's edge can be a cell off the image's and is blurred over about a cell, so a window
// needs that reach to hold certain pixels on both sides of the image's edge; with one cell the
// edge moves only part of the way.
int radiusFor(QSize image, QSize grid);

// mask: at the image's size. Returns it unchanged when there is nothing to refine (no soft
// pixel, a null image or a size that does not match). The image is seen over white, as the
// model saw it.
Mask refine(const Mask& mask, const QImage& image, int radius,
            double regularisation = kRegularisation);

// For tests: the build of the refinement for any x86-64 processor in place of the AVX2 one,
// which must give the same values.
void usePlainKernels(bool plain);

// How far from the model's edge the refinement can change the mask: the band refine() computes.
inline int reachOf(int radius) {
    return 2 * radius;
}

// Change of the probability across a window of half the reach below which it is a plateau, not
// an edge. Chosen on the quality set from 0.05 to 0.2 and none: lower leaves more see-through
// interiors, higher lifts the soft rims of smoke, fire and twigs and edgeMAE grows.
inline constexpr float kPlateau = 0.15f;

// The model's probability from which a pixel is the subject's: where the refinement raised the
// mask above the probability, the raise must reach such a pixel.
inline constexpr float kSubject = 0.5f;

// The guide's edges that are not the subject's reined in: where `refined` is above the model's
// `probability` on the background's side (probability below kSubject), it keeps no more of the
// raise than the way up the probability carries from the subject: the lowest refined value on
// the path that climbs the probability, a pixel at a time to the neighbour where it is highest,
// until the subject (within `reach` pixels; no raise is kept where the path stops short). A
// line or a blade of the background beside the subject, in its colour, is an edge the filter
// follows, but one the background separates from the subject: it keeps the model's value.
// Raises that touch the subject (a rim the model missed), and those the mask does not show at 8
// bits, stay whole. Both masks at one size.
Mask connectedRaises(const Mask& refined, const Mask& probability, int reach);

// The subject opaque where it is solid: refined is set to 1 where probability and refined both
// say subject (at least a half) and the pixel lies farther than `reach` from the model's edge,
// which is where they stop saying so or the probability is not a plateau. A model unsure over a
// whole subject (0.8 over a cat's cheek) otherwise leaves the background showing through it.
// Nearer the edge, in thin parts and around holes the refinement's soft values stay. The
// image's frame is not an edge. Both masks at the same size.
Mask solidInterior(const Mask& refined, const Mask& probability, int reach);

// refine(), connectedRaises() and solidInterior() with its reach, without a copy between them:
// the refinement the analysis uses.
Mask refineSolid(const Mask& probability, const QImage& image, int radius);

} // namespace EdgeRefine

#pragma once

#include "Mask.h"
#include "StopToken.h"

#include <QColor>
#include <QImage>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <optional>

// Stateless image work: turning any input into the working bitmap, and compositing the result.
// No function raises; each returns nullopt when the work cannot be done and the caller decides
// what that means. Every bitmap returned is QImage::Format_RGBA8888 (straight alpha), tagged
// sRGB, origin at (0, 0).
namespace Compositor {

// Longest side of every working image.
inline constexpr double kMaxSide = 2560.0;
// The size normalize() and load() bound an image of `size` to: the longest side maxSide, the
// other rounded to the nearest pixel and at least one; never larger.
QSize boundedSize(QSize size, double maxSide);
// Larger decoded images are refused before anything is allocated for them.
inline constexpr qint64 kMaxDecodedPixels = 100'000'000;

// How long a decode may take before it is given up, and what else may stop it.
inline constexpr std::chrono::milliseconds kDecodeBudget{10'000};
struct LoadOptions {
    StopToken stop; // asked when the image is no longer wanted
    std::chrono::milliseconds budget = kDecodeBudget;
};

// Decodes the file, upright (EXIF orientation applied) and converted to sRGB, then bounds it
// as normalize() does, all through libvips: PNG, JPEG, WebP, the first frame of a GIF, the
// first page of a TIFF, HEIC and AVIF, JPEG XL, and SVG that names nothing outside itself;
// BMP through Qt's own reader. The format is told by the content, whatever the name says.
// Nothing but the pixels is kept: text, comments and other metadata are gone with the decode.
// nullopt for a file that is empty, cut short or corrupt, not an image of those formats, not
// a regular file, larger than kMaxFileBytes, or declares more than kMaxDecodedPixels (a large
// baseline JPEG is first decoded at a reduced scale where that brings it under; a progressive
// one is held whole by its decoder, so its stored size counts); and for a decode that
// `options` stop or that takes longer than their budget.
std::optional<QImage> load(const QString& path, double maxSide, const LoadOptions& options = {});

// The file name patterns of the formats load() takes here, for an Open dialog: they differ by
// the libvips modules installed.
QStringList filePatterns();

// As load(), for the encoded bytes of a dropped or pasted image.
std::optional<QImage> loadData(const QByteArray& bytes, double maxSide,
                               const LoadOptions& options = {});

// A decode that is stopped or out of time returns at once, even where its decoder holds the
// whole frame and cannot be stopped before it has it; that decoder ends on a thread of its
// own and its image is dropped. What main returns goes through here: while such a decoder
// still runs, the process ends with `status` at once (its output flushed), so that nothing it
// uses is torn down under it.
int exitStatus(int status);
// Decodes given up on whose decoder still runs.
int decodesLeftRunning();

// Files are read whole before they are decoded; larger ones are refused.
inline constexpr qint64 kMaxFileBytes = qint64(1) << 30;

// Why a load gave nothing, where that is known.
struct LoadFailure {
    enum Kind {
        missingFile,
        directory,
        notAFile, // a pipe, a device or a socket: never read
        unreadable,
        notAnImage,
        truncated,    // cut short, or corrupt past its header
        tooLarge,     // declares more than kMaxDecodedPixels, or a file over kMaxFileBytes
        tooManyScans, // a JPEG of more than kMaxJpegScans scans
        outside,      // an SVG that names something outside itself
        timedOut,     // the decode took longer than its budget
        stopped,      // the image was no longer wanted
        failed,       // the decoder gave up and told no more
    };
    Kind kind = failed;
    QSize declared; // tooLarge: the size the file declares, where it declares one
};

// The image load() or loadData() gives, or why there is none.
struct Loaded {
    std::optional<QImage> image;
    LoadFailure failure; // when there is no image
};
Loaded loadWithReason(const QString& path, double maxSide, const LoadOptions& options = {});
Loaded loadDataWithReason(const QByteArray& bytes, double maxSide, const LoadOptions& options = {});

// Scales the image down uniformly so that its longest side is maxSide (never up), averaging
// areas of premultiplied colour, and renders it as the working bitmap. An image without a
// colour space is taken to be sRGB. An image moved in at its working size is converted in place.
std::optional<QImage> normalize(QImage image, double maxSide);

// The largest feather the app and parvel-cut offer.
inline constexpr double kMaxFeather = 20.0;

// The subject's own colour, for composite() to use in place of the source: where the mask
// is soft the old background is taken out of each pixel, and beyond the mask the subject's
// colour is carried on as far as a feather of up to `largestFeather` reaches. Where the mask
// is 1, and where no such feather leaves alpha between 0 and 1, it is the source itself; the
// source's alpha is kept. It takes far longer than a composite, so it is made once per mask,
// not per feather or background. The mask is stretched as composite() does. nullopt when
// there is no source or mask, the work cannot be done, or `stop` was set before it was done.
// `clearOnly`: it is only ever composited without a background, which shows nothing where
// alpha rounds to 0, so the colour is not worked out where no feather lifts it above that.
std::optional<QImage> estimateForeground(const QImage& source, const Mask& mask,
                                         double largestFeather = kMaxFeather,
                                         const std::atomic<bool>* stop = nullptr,
                                         bool clearOnly = false);

// m * source + (1 - m) * background on premultiplied values, m the mask (clamped to 0..1)
// blurred with a Gaussian of sigma = longest side * feather / 1000, its edge pixels repeated
// outwards; no blur at sigma <= 0.05. No background, or an invalid colour, is transparent.
// The output has the source's size; a mask of another size is stretched to it. Pixels left
// with alpha 0 are all zero.
std::optional<QImage> composite(const QImage& source, const Mask& mask, double feather,
                                const std::optional<QColor>& background);

} // namespace Compositor

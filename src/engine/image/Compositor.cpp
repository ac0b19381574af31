#include "Compositor.h"

#include "AreaResize.h"
#include "FileStructure.h"
#include "ForegroundEstimate.h"
#include "MaskBlend.h"
#include "MaskFeather.h"
#include "ParallelFor.h"
#include "VipsDecode.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImageReader>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr double kFeatherDivisor = 1000.0;
// At or below this sigma the mask is used as it is.
constexpr double kSmallestSigma = 0.05;
// Rows per job of the blend loop.
constexpr int kRowsPerStripe = 32;

// The colour space every bitmap we make is tagged with, created once.
const QColorSpace& srgb() {
    static const QColorSpace space(QColorSpace::SRgb);
    return space;
}

// The decoders refuse to allocate more than this; the deepest images they make hold 8 bytes
// a pixel. Our own check on the declared size comes first wherever the size is known.
void setDecoderAllocationLimit() {
    static std::once_flag once;
    std::call_once(once, [] {
        QImageReader::setAllocationLimit(
            int((Compositor::kMaxDecodedPixels * 8 + (1 << 20) - 1) >> 20));
    });
}

// libjpeg holds every coefficient of a progressive or multi-scan JPEG, whatever scale it
// decodes at, and takes a limit on its memory from JPEGMEM (in thousands of bytes) each time a
// decoder is made. This is set before main, while no other thread can read the environment,
// and only where the user has not set it: enough for the largest image we take in four
// full-size components.
[[maybe_unused]] const bool kJpegMemoryLimited = [] {
    const QByteArray thousands = QByteArray::number(Compositor::kMaxDecodedPixels * 10 / 1000);
    return setenv("JPEGMEM", thousands.constData(), 0) == 0;
}();

bool isDeep(QImage::Format format) {
    switch (format) {
    case QImage::Format_Grayscale16:
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied:
    case QImage::Format_BGR30:
    case QImage::Format_A2BGR30_Premultiplied:
    case QImage::Format_RGB30:
    case QImage::Format_A2RGB30_Premultiplied:
    case QImage::Format_RGBX16FPx4:
    case QImage::Format_RGBA16FPx4:
    case QImage::Format_RGBA16FPx4_Premultiplied:
    case QImage::Format_RGBX32FPx4:
    case QImage::Format_RGBA32FPx4:
    case QImage::Format_RGBA32FPx4_Premultiplied:
        return true;
    default:
        return false;
    }
}

// Colour with premultiplied alpha, 8 or 16 bits a channel as the source has: averaging
// premultiplied values keeps transparent neighbours from darkening an edge.
QImage premultiplied(const QImage& image) {
    if (isDeep(image.format()))
        return image.convertToFormat(QImage::Format_RGBA64_Premultiplied);
    return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                         : QImage::Format_RGB32);
}

QImage areaScaled(const QImage& image, QSize target) {
    // Opaque bytes in any order of their channels average as they are.
    const QImage work = image.format() == QImage::Format_RGBX8888 ? image : premultiplied(image);
    QImage out(target, work.format());
    if (work.isNull() || out.isNull())
        return {};
    const int type = work.depth() == 64 ? CV_16UC4 : CV_8UC4;
    const cv::Mat from(work.height(), work.width(), type, const_cast<uchar*>(work.constBits()),
                       std::size_t(work.bytesPerLine()));
    cv::Mat to(out.height(), out.width(), type, out.bits(), std::size_t(out.bytesPerLine()));
    areaResize(from, to);
    out.setColorSpace(image.colorSpace());
    return out;
}

// RGBA8888 pixels in sRGB; an image with no colour space is taken to be sRGB already.
QImage srgbPixels(QImage image) {
    const QColorSpace space = image.colorSpace();
    if (space.isValid() && space != srgb()) {
        // In a colour format first: a grey one would drop the colour the conversion adds.
        image = premultiplied(image);
        image.convertToColorSpace(srgb());
    }
    image.convertTo(QImage::Format_RGBA8888);
    return image;
}

// The working bitmap: `image` at `target` (never larger), RGBA8888 tagged sRGB. An image handed
// over whole at its size is converted where it is: an opaque photo's RGBX is then only relabelled.
std::optional<QImage> render(QImage image, QSize target) {
    if (image.isNull() || target.isEmpty())
        return std::nullopt;
    QImage work = srgbPixels(image.size() == target ? std::move(image) : areaScaled(image, target));
    if (work.isNull())
        return std::nullopt;
    if (work.colorSpace() != srgb())
        work.setColorSpace(srgb());
    return work;
}

// Masks come at the source's size; one that does not is stretched to it.
cv::Mat planeAt(const Mask& mask, QSize size) {
    cv::Mat plane = mask.plane();
    if (plane.cols != size.width() || plane.rows != size.height()) {
        cv::Mat stretched;
        cv::resize(plane, stretched, cv::Size(size.width(), size.height()), 0, 0, cv::INTER_LINEAR);
        plane = stretched;
    }
    return plane;
}

// The blur of a feather on an image of this size; none at or below kSmallestSigma.
std::optional<double> featherSigma(int width, int height, double feather) {
    const int longest = std::max(width, height);
    // The product first, then the division, as the slider's figures are quoted.
    const double sigma = longest * feather / kFeatherDivisor;
    if (!(sigma > kSmallestSigma))
        return std::nullopt;
    // Past a few image sizes more blur changes nothing visible; infinity would break it.
    return std::min(sigma, 8.0 * longest);
}

// estimateForeground(), which may raise.
std::optional<QImage> foreground(const QImage& source, const Mask& mask, double largestFeather,
                                 const std::atomic<bool>* stop, bool clearOnly) {
    if (mask.isNull() || source.isNull())
        return std::nullopt;
    const QImage pixels = srgbPixels(source);
    QImage out(pixels.size(), QImage::Format_RGBA8888);
    if (pixels.isNull() || out.isNull())
        return std::nullopt;
    out.setColorSpace(srgb());
    const cv::Mat from(pixels.height(), pixels.width(), CV_8UC4,
                       const_cast<uchar*>(pixels.constBits()), std::size_t(pixels.bytesPerLine()));
    cv::Mat to(out.height(), out.width(), CV_8UC4, out.bits(), std::size_t(out.bytesPerLine()));
    ForegroundOptions options;
    const std::optional<double> sigma =
        featherSigma(pixels.width(), pixels.height(), largestFeather);
    options.reach = sigma ? MaskFeather::reach(*sigma) : 0;
    // blendRow() rounds an alpha of m * 255 at most to 0 below half a step; a little less, for
    // the blur's own rounding.
    if (clearOnly)
        options.unseen = 0.49f / 255.0f;
    options.stop = stop;
    if (!::estimateForeground(from, planeAt(mask, pixels.size()), to, options))
        return std::nullopt;
    return out;
}

// composite(), which may raise.
std::optional<QImage> blend(const QImage& source, const Mask& mask, double feather,
                            const std::optional<QColor>& background) {
    if (mask.isNull() || source.isNull())
        return std::nullopt;
    const QImage pixels = srgbPixels(source);
    if (pixels.isNull())
        return std::nullopt;
    const int width = pixels.width();
    const int height = pixels.height();
    const cv::Mat plane = planeAt(mask, pixels.size());

    BlendFill fill;
    if (background && background->isValid()) {
        const auto unit = [](float c) { return std::clamp(c, 0.0f, 1.0f) * 255.0f; };
        fill = {unit(background->redF()), unit(background->greenF()), unit(background->blueF()),
                unit(background->alphaF())};
    }

    QImage out(pixels.size(), QImage::Format_RGBA8888);
    if (out.isNull())
        return std::nullopt;
    out.setColorSpace(srgb());

    std::optional<MaskFeather> feathered;
    if (const std::optional<double> sigma = featherSigma(width, height, feather))
        feathered.emplace(plane, *sigma);

    const uchar* from = pixels.constBits();
    const qsizetype fromStride = pixels.bytesPerLine();
    uchar* to = out.bits();
    const qsizetype toStride = out.bytesPerLine();
    parallelFor(
        cv::Range(0, height),
        [&](const cv::Range& rows) {
            std::vector<float> buffer(feathered ? width + feathered->scratchSize() : 0);
            for (int y = rows.start; y < rows.end; ++y) {
                const float* m = plane.ptr<float>(y);
                if (feathered) {
                    feathered->row(y, buffer.data(), buffer.data() + width);
                    m = buffer.data();
                }
                blendRow(from + y * fromStride, m, to + y * toStride, width, fill);
            }
        },
        double((height + kRowsPerStripe - 1) / kRowsPerStripe));
    return out;
}

} // namespace

namespace {

using Compositor::Loaded;
using Compositor::LoadFailure;

Loaded failure(LoadFailure::Kind kind, QSize declared = {}) {
    return {std::nullopt, {kind, declared}};
}

bool tooLarge(QSize size) {
    return qint64(size.width()) * size.height() > Compositor::kMaxDecodedPixels;
}

// BMP, which libvips reads only through ImageMagick, goes to Qt's own reader, compiled into
// Qt itself: a plain format whose size is checked before its pixels are read.
Loaded decodeBmp(const QByteArray& bytes, double maxSide) {
    setDecoderAllocationLimit();
    if (!bmpComplete(bytes))
        return failure(LoadFailure::truncated);
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return failure(LoadFailure::failed);
    QImageReader reader(&buffer, "bmp");
    reader.setAutoDetectImageFormat(false); // that reader or none: no plugin probes the bytes
    const QSize stored = reader.size();
    if (stored.isValid() && tooLarge(stored))
        return failure(LoadFailure::tooLarge, stored);
    QImage image = reader.read();
    if (image.isNull())
        return failure(LoadFailure::truncated);
    const QSize bound = Compositor::boundedSize(image.size(), maxSide);
    if (std::optional<QImage> rendered = render(std::move(image), bound))
        return {std::move(rendered), {}};
    return failure(LoadFailure::failed);
}

Loaded decode(const QByteArray& bytes, double maxSide, const Compositor::LoadOptions& options) {
    if (bytes.isEmpty())
        return failure(LoadFailure::notAnImage);
    if (bytes.startsWith("BM"))
        return decodeBmp(bytes, maxSide);
    return VipsDecode::decode(bytes, maxSide, options);
}

// Opens a regular file and nothing else. The check is made on what was opened, not on the
// name, so nothing can be swapped in between; O_NONBLOCK keeps a FIFO from blocking the open.
std::optional<LoadFailure::Kind> openRegular(const QString& path, QFile& file) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? LoadFailure::missingFile
                                                   : LoadFailure::unreadable;
    struct stat status {};
    std::optional<LoadFailure::Kind> refused;
    if (::fstat(fd, &status) != 0)
        refused = LoadFailure::unreadable;
    else if (S_ISDIR(status.st_mode))
        refused = LoadFailure::directory;
    else if (!S_ISREG(status.st_mode))
        refused = LoadFailure::notAFile;
    else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
             !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        refused = LoadFailure::unreadable;
    if (refused)
        ::close(fd);
    return refused;
}

// Nothing is raised past the public functions: an allocation that fails, in OpenCV or Qt,
// is an image that cannot be made.
template <typename Result, typename Work> Result guarded(Work&& work, Result onFailure) {
    try {
        return work();
    } catch (...) {
        return onFailure;
    }
}

} // namespace

Loaded Compositor::loadWithReason(const QString& path, double maxSide, const LoadOptions& options) {
    return guarded<Loaded>(
        [&] {
            QFile file;
            if (const auto refused = openRegular(path, file))
                return failure(*refused);
            if (file.size() > kMaxFileBytes)
                return failure(LoadFailure::tooLarge);
            const QByteArray bytes = file.readAll();
            if (file.error() != QFileDevice::NoError)
                return failure(LoadFailure::unreadable);
            return decode(bytes, maxSide, options);
        },
        failure(LoadFailure::failed));
}

Loaded Compositor::loadDataWithReason(const QByteArray& bytes, double maxSide,
                                      const LoadOptions& options) {
    return guarded<Loaded>([&] { return decode(bytes, maxSide, options); },
                           failure(LoadFailure::failed));
}

std::optional<QImage> Compositor::load(const QString& path, double maxSide,
                                       const LoadOptions& options) {
    return loadWithReason(path, maxSide, options).image;
}

std::optional<QImage> Compositor::loadData(const QByteArray& bytes, double maxSide,
                                           const LoadOptions& options) {
    return loadDataWithReason(bytes, maxSide, options).image;
}

QStringList Compositor::filePatterns() {
    return VipsDecode::filePatterns() +
           QStringList{QStringLiteral("*.bmp"), QStringLiteral("*.dib")};
}

int Compositor::decodesLeftRunning() {
    return VipsDecode::abandoned();
}

int Compositor::exitStatus(int status) {
    if (VipsDecode::abandoned() > 0) {
        std::fflush(nullptr);
        _exit(status);
    }
    return status;
}

QSize Compositor::boundedSize(QSize size, double maxSide) {
    const int longest = std::max(size.width(), size.height());
    if (!(longest > maxSide))
        return size;
    const double scale = maxSide / longest;
    return {std::max(1, qRound(size.width() * scale)), std::max(1, qRound(size.height() * scale))};
}

std::optional<QImage> Compositor::normalize(QImage image, double maxSide) {
    return guarded<std::optional<QImage>>(
        [&] {
            const QSize bound = Compositor::boundedSize(image.size(), maxSide);
            return render(std::move(image), bound);
        },
        std::nullopt);
}

std::optional<QImage> Compositor::composite(const QImage& source, const Mask& mask, double feather,
                                            const std::optional<QColor>& background) {
    return guarded<std::optional<QImage>>([&] { return blend(source, mask, feather, background); },
                                          std::nullopt);
}

std::optional<QImage> Compositor::estimateForeground(const QImage& source, const Mask& mask,
                                                     double largestFeather,
                                                     const std::atomic<bool>* stop,
                                                     bool clearOnly) {
    return guarded<std::optional<QImage>>(
        [&] { return foreground(source, mask, largestFeather, stop, clearOnly); }, std::nullopt);
}

// glib's headers name struct members `signals`, which Qt defines as a macro: libvips first.
// clang-format off
#include <vips/vips.h>
// clang-format on

#include "VipsDecode.h"

#include "CorePool.h"
#include "FileStructure.h"
#include "SvgReferences.h"

#include <QColorSpace>
#include <QLoggingCategory>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <malloc.h>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace {

using Compositor::Loaded;
using Compositor::LoadFailure;

enum class Format { jpeg, png, webp, gif, tiff, heif, jxl, svg };

struct Loader {
    Format format;
    const char* operation; // the loader's nickname
    const char* type;      // its class, by which it is blocked or allowed
    bool paged;            // takes the page and the number of pages to load
    const char* names;     // the file name patterns of the format
};

// The allow-list, in the order bytes are matched against it. Every other loader is blocked,
// the untrusted ones (ImageMagick, PDF, FITS, Matlab, OpenSlide, raw...) among them.
constexpr Loader kLoaders[] = {
    {Format::jpeg, "jpegload_buffer", "VipsForeignLoadJpegBuffer", false,
     "*.jpg *.jpeg *.jpe *.jfif"},
    {Format::png, "pngload_buffer", "VipsForeignLoadPngBuffer", false, "*.png"},
    {Format::webp, "webpload_buffer", "VipsForeignLoadWebpBuffer", true, "*.webp"},
    {Format::gif, "gifload_buffer", "VipsForeignLoadNsgifBuffer", true, "*.gif"},
    {Format::tiff, "tiffload_buffer", "VipsForeignLoadTiffBuffer", true, "*.tif *.tiff"},
    {Format::heif, "heifload_buffer", "VipsForeignLoadHeifBuffer", true, "*.heic *.heif *.avif"},
    // libvips 8.14 counts these two untrusted, JPEG XL as new and SVG as reaching outside its
    // file; the SVG check below refuses any that would.
    {Format::jxl, "jxlload_buffer", "VipsForeignLoadJxlBuffer", false, "*.jxl"},
    {Format::svg, "svgload_buffer", "VipsForeignLoadSvgBuffer", false, "*.svg"},
};

// A loader whose module is not installed is simply not found.
bool available(const Loader& loader) {
    return vips_type_find("VipsOperation", loader.operation) != 0;
}

// Off unless asked for (parvel-cut --verbose): a decoder's complaints about a file are said
// by the outcome already, and a user has nothing to do about an odd chunk.
Q_LOGGING_CATEGORY(decoders, VipsDecode::kWarnings, QtCriticalMsg)

void passWarning(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
    qCWarning(decoders, "%s", message);
}

bool started() {
    static const bool ok = [] {
        if (VIPS_INIT("parvel") != 0)
            return false;
        // Nothing is decoded twice: a cache would only keep what we are done with, the text
        // of a file among it.
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        vips_cache_set_max_files(0);
        // Its threads count against the process's cores as the pool's do; each decode takes
        // what a forward leaves at the time (see sink()).
        vips_concurrency_set(CorePool::instance().threads());
        vips_block_untrusted_set(TRUE);
        vips_operation_block_set("VipsForeignLoad", TRUE);
        for (const Loader& loader : kLoaders)
            vips_operation_block_set(loader.type, FALSE);
        g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, passWarning, nullptr);
        return true;
    }();
    return ok;
}

// One reference to an image.
class Image {
public:
    Image() = default;
    explicit Image(VipsImage* owned)
        : image_(owned) {}
    Image(Image&& other) noexcept
        : image_(std::exchange(other.image_, nullptr)) {}
    Image& operator=(Image&& other) noexcept {
        std::swap(image_, other.image_);
        return *this;
    }
    ~Image() {
        if (image_)
            g_object_unref(image_);
    }
    VipsImage* get() const { return image_; }
    VipsImage* operator->() const { return image_; }
    explicit operator bool() const { return image_ != nullptr; }

private:
    VipsImage* image_ = nullptr;
};

// Replaces image with step(image) where that succeeds.
template <typename Step> bool apply(Image& image, Step&& step) {
    VipsImage* out = nullptr;
    if (step(image.get(), &out) != 0)
        return false;
    image = Image(out);
    return true;
}

Loaded failure(LoadFailure::Kind kind, QSize declared = {}) {
    vips_error_clear(); // what went wrong is said by the kind
    return {std::nullopt, {kind, declared}};
}

bool tooLarge(QSize size) {
    return qint64(size.width()) * size.height() > Compositor::kMaxDecodedPixels;
}

const Loader* sniff(QByteArrayView bytes) {
    for (const Loader& loader : kLoaders) {
        if (available(loader) &&
            vips_foreign_is_a_buffer(loader.operation, bytes.data(), std::size_t(bytes.size())))
            return &loader;
    }
    vips_error_clear();
    return nullptr;
}

VipsFailOn failOn(Format format) {
    switch (format) {
    case Format::jpeg:
        // A scan cut short and closed with an end marker is only a warning to libjpeg.
        return VIPS_FAIL_ON_WARNING;
    case Format::gif:
        // Later frames may be cut short; the first is checked before (gifFirstFrameComplete).
        return VIPS_FAIL_ON_NONE;
    default:
        return VIPS_FAIL_ON_TRUNCATED;
    }
}

// The loader's image of the bytes, read as far as its header: pixels come when asked for, in
// order, by the pipeline behind it. `shrink` is libjpeg's own (1, 2, 4 or 8), `scale` the
// scale libwebp and librsvg decode at.
Image open(const Loader& loader, QByteArrayView bytes, int shrink = 1, double scale = 1.0) {
    VipsOperation* operation = vips_operation_new(loader.operation);
    if (!operation)
        return {};
    VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), std::size_t(bytes.size()));
    g_object_set(operation, "buffer", blob, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                 failOn(loader.format), nullptr);
    vips_area_unref(VIPS_AREA(blob));
    if (loader.paged)
        g_object_set(operation, "page", 0, "n", 1, nullptr);
    if (shrink > 1)
        g_object_set(operation, "shrink", shrink, nullptr);
    if (scale < 1.0)
        g_object_set(operation, "scale", scale, nullptr);
    Image out;
    if (vips_cache_operation_buildp(&operation) == 0) {
        VipsImage* image = nullptr;
        g_object_get(operation, "out", &image, nullptr);
        out = Image(image);
    }
    vips_object_unref_outputs(VIPS_OBJECT(operation));
    g_object_unref(operation);
    return out;
}

// The largest shrink libjpeg can decode at that still gives at least `target`; it rounds
// down.
int jpegShrink(QSize stored, QSize target) {
    for (const int shrink : {8, 4, 2}) {
        if (stored.width() / shrink >= target.width() &&
            stored.height() / shrink >= target.height())
            return shrink;
    }
    return 1;
}

// What a decoder that holds the whole frame at once takes for it, at the size it decodes at;
// 0 for those that hand over rows or tiles as they go. Each figure is what one more pixel cost
// a decode, in peak resident memory: libnsgif, libwebp and libpng for an interlaced image
// (libvips reads its seven passes into memory) hold the frame and a third more (5.2 bytes a
// pixel for 8-bit RGBA, GIF and PNG of 100 megapixels); libheif and libjxl hold more, the most
// for noise, the costliest content we found (11.5 and 20 bytes, HEIC and JPEG XL of 10 and 25
// megapixels; a photograph of 49 took them 6).
qint64 wholeFrameBytes(const Loader& loader, QByteArrayView bytes, VipsImage* image) {
    const qint64 pixels = qint64(image->Xsize) * image->Ysize;
    const qint64 frame = pixels * qint64(VIPS_IMAGE_SIZEOF_PEL(image)) * 4 / 3;
    switch (loader.format) {
    case Format::heif:
        return pixels * 12;
    case Format::jxl:
        return pixels * 20;
    case Format::webp:
    case Format::gif:
        return frame;
    case Format::png:
        return bytes.size() > 28 && bytes[28] != 0 ? frame : 0; // the header's interlace method
    default:
        return 0;
    }
}

// What a decode may take beside the process's own memory, so that its peak stays within
// 800 MiB: an 8-bit RGBA GIF or interlaced PNG at the pixel limit, a HEIC or AVIF of 62
// megapixels, a JPEG XL of 37. Without it, a 16-bit interlaced PNG at the limit took 1.5 GiB,
// and noise takes a 100-megapixel HEIC some 1.2 GB, a JPEG XL 2 GB.
constexpr qint64 kMaxFrameBytes = qint64(720) << 20;

// Asks a running decode to stop between its tiles, for its token or its time budget. Asked
// from the decode's thread and from its caller's.
class Watch {
public:
    explicit Watch(const Compositor::LoadOptions& options)
        : stop_(options.stop)
        , deadline_(std::chrono::steady_clock::now() + options.budget) {}

    // Why the decode should end now, if it should; also the reason it was killed.
    std::optional<LoadFailure::Kind> ended() {
        int kind = ended_.load(std::memory_order_relaxed);
        if (kind < 0) {
            if (stop_.stopRequested())
                kind = LoadFailure::stopped;
            else if (std::chrono::steady_clock::now() > deadline_)
                kind = LoadFailure::timedOut;
            else
                return std::nullopt;
            int none = -1;
            if (!ended_.compare_exchange_strong(none, kind, std::memory_order_relaxed))
                kind = none; // the other thread said first
        }
        return LoadFailure::Kind(kind);
    }

    // Called on the thread that runs the decode, between tiles.
    static void onEval(VipsImage* image, VipsProgress*, void* watch) {
        if (static_cast<Watch*>(watch)->ended())
            vips_image_set_kill(image, TRUE);
    }

private:
    StopToken stop_;
    std::chrono::steady_clock::time_point deadline_;
    std::atomic<int> ended_{-1};
};

// Computes the 8-bit RGBA image straight into a bitmap, on as many threads as a forward
// leaves, stopping between tiles when the watch says so. An opaque one is RGBX, which the
// bound's area average takes as it is.
std::optional<QImage> sink(VipsImage* in, Watch& watch, bool opaque = false) {
    QImage out(in->Xsize, in->Ysize, opaque ? QImage::Format_RGBX8888 : QImage::Format_RGBA8888);
    if (out.isNull() || out.bytesPerLine() != qsizetype(in->Xsize) * 4)
        return std::nullopt;
    Image into(vips_image_new_from_memory(out.bits(), std::size_t(out.sizeInBytes()), in->Xsize,
                                          in->Ysize, 4, VIPS_FORMAT_UCHAR));
    if (!into)
        return std::nullopt;
    // The output takes the input's metadata as it is computed.
    vips_image_set_int(in, VIPS_META_CONCURRENCY, std::max(1, CorePool::instance().threadsNow()));
    vips_image_set_progress(into.get(), TRUE);
    g_signal_connect(into.get(), "eval", G_CALLBACK(Watch::onEval), &watch);
    vips_error_clear();
    if (watch.ended() || vips_image_write(in, into.get()) != 0)
        return std::nullopt;
    // libvips 8.14's thread pool can report success while the last tile it handed out is
    // still failing on another thread (it stops counting when the work runs out, not when the
    // workers are done); a decoder that failed has said so in the error buffer all the same.
    if (*vips_error_buffer() != '\0')
        return std::nullopt;
    return out;
}

// `image` shrunk by the whole factor that leaves it at least `target`, a box average of
// premultiplied colour where there is alpha, so that transparent pixels do not darken their
// neighbours. The rest of the way, less than twice, is Compositor::normalize()'s area average
// of the bitmap: faster than libvips's reducers for this last step, and the same as pasted
// images get.
bool shrinkToward(Image& image, QSize target) {
    const int shrink = std::min(image->Xsize / std::max(1, target.width()),
                                image->Ysize / std::max(1, target.height()));
    if (shrink < 2)
        return true;
    const bool alpha = vips_image_hasalpha(image.get());
    const VipsBandFormat format = image->BandFmt;
    if (alpha && !apply(image, [](VipsImage* in, VipsImage** out) {
            return vips_premultiply(in, out, nullptr);
        }))
        return false;
    if (!apply(image, [&](VipsImage* in, VipsImage** out) {
            return vips_shrink(in, out, double(shrink), double(shrink), nullptr);
        }))
        return false;
    return !alpha || apply(image, [&](VipsImage* in, VipsImage** out) {
        VipsImage* straight = nullptr;
        if (vips_unpremultiply(in, &straight, nullptr) != 0)
            return -1;
        const int cast = vips_cast(straight, out, format, nullptr);
        g_object_unref(straight);
        return cast;
    });
}

// sRGB, 8 bits, R G B A: an embedded profile applied (lcms), anything else through libvips's
// own conversions (grey, 16 bits, CMYK with its default profile). `opaque` says whether the
// alpha was added here.
bool workingPixels(Image& image, bool& opaque) {
    if (vips_image_get_typeof(image.get(), VIPS_META_ICC_NAME) &&
        !apply(image, [](VipsImage* in, VipsImage** out) {
            return vips_icc_transform(in, out, "srgb", "embedded", TRUE, "depth", 8, nullptr);
        }))
        vips_error_clear(); // a profile lcms cannot use: the pixels are taken as they are
    const auto toSrgb = [](VipsImage* in, VipsImage** out) {
        return vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr);
    };
    if (!apply(image, toSrgb)) {
        // An interpretation with no way to sRGB (a TIFF's extra samples, say): its first bands
        // are taken for grey or colour.
        vips_error_clear();
        const VipsInterpretation guess =
            image->Bands < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
        if (!apply(image,
                   [&](VipsImage* in, VipsImage** out) {
                       return vips_copy(in, out, "interpretation", guess, nullptr);
                   }) ||
            !apply(image, toSrgb))
            return false;
    }
    if (image->BandFmt != VIPS_FORMAT_UCHAR && !apply(image, [](VipsImage* in, VipsImage** out) {
            return vips_cast(in, out, VIPS_FORMAT_UCHAR, "shift", in->BandFmt == VIPS_FORMAT_USHORT,
                             nullptr);
        }))
        return false;
    if (image->Bands > 4 && !apply(image, [](VipsImage* in, VipsImage** out) {
            return vips_extract_band(in, out, 0, "n", 4, nullptr);
        }))
        return false;
    opaque = image->Bands == 3;
    if (opaque && !apply(image, [](VipsImage* in, VipsImage** out) {
            return vips_bandjoin_const1(in, out, 255.0, nullptr);
        }))
        return false;
    return image->Bands == 4;
}

// An image an SVG carries in a data: URL: librsvg hands it to gdk-pixbuf, which decodes it
// whole, whatever its size, and keeps it. Only the raster formats we take ourselves, within
// our limits, and all of them together within the pixel limit. nullopt when they pass.
std::optional<Loaded> embeddedRefused(const QList<QByteArray>& images) {
    qint64 pixels = 0;
    for (const QByteArray& bytes : images) {
        const Loader* loader = sniff(bytes);
        if (!loader || (loader->format != Format::png && loader->format != Format::jpeg &&
                        loader->format != Format::gif && loader->format != Format::webp))
            return failure(LoadFailure::outside);
        if (loader->format == Format::jpeg && walkJpeg(bytes).scans > kMaxJpegScans)
            return failure(LoadFailure::tooManyScans);
        if (loader->format == Format::png) {
            // gdk-pixbuf keeps a PNG's text too; compressed text is what inflates.
            const PngText text = pngText(bytes);
            if (text.compressed > 0 || text.chunks > 64)
                return failure(LoadFailure::outside);
        }
        const Image header = open(*loader, bytes);
        if (!header)
            return failure(LoadFailure::outside);
        const QSize size(header->Xsize, header->Ysize);
        pixels += qint64(size.width()) * size.height();
        if (pixels > Compositor::kMaxDecodedPixels)
            return failure(LoadFailure::tooLarge, size);
    }
    return std::nullopt;
}

// Checks of a format's structure before its header is read, where the decoder would spend
// without bound or take a part for the whole; and the bytes it is given.
std::optional<Loaded> refusedBeforeHeader(const Loader& loader, const QByteArray& bytes,
                                          QByteArray& given) {
    given = bytes;
    switch (loader.format) {
    case Format::jpeg: {
        const JpegStructure jpeg = walkJpeg(bytes);
        if (jpeg.scans > kMaxJpegScans)
            return failure(LoadFailure::tooManyScans);
        if (jpeg.buffered && tooLarge(jpeg.stored))
            return failure(LoadFailure::tooLarge, jpeg.stored);
        if (tooLarge(jpeg.stored) && jpegDataTooShort(jpeg))
            return failure(LoadFailure::truncated);
        return std::nullopt;
    }
    case Format::gif:
        if (!gifFirstFrameComplete(bytes))
            return failure(LoadFailure::truncated);
        return std::nullopt;
    case Format::png:
        given = pngWithoutText(bytes);
        return std::nullopt;
    case Format::svg: {
        const SvgReferences references = svgReferences(bytes);
        if (references.malformed)
            return failure(LoadFailure::notAnImage);
        if (references.outside)
            return failure(LoadFailure::outside);
        return embeddedRefused(references.embedded);
    }
    default:
        return std::nullopt;
    }
}

// `beyondKept` is set false where the decoder held no whole frame larger than the image it
// gave (a JPEG or a plain PNG is read in strips).
Loaded decodeWith(const Loader& loader, const QByteArray& bytes, double maxSide, Watch& watch,
                  bool& beyondKept) {
    beyondKept = true;
    QByteArray given;
    if (std::optional<Loaded> refused = refusedBeforeHeader(loader, bytes, given))
        return *refused;

    Image image = open(loader, given);
    if (!image)
        return failure(LoadFailure::truncated); // recognised, but no header to be read
    const QSize stored(image->Xsize, image->Ysize);
    // libjpeg and libwebp decode straight at a reduced scale, so for them what counts is the
    // size they decode at (a buffered JPEG's stored size was checked before).
    const bool scalesOnLoad = loader.format == Format::jpeg || loader.format == Format::webp;
    if (!scalesOnLoad && tooLarge(stored))
        return failure(LoadFailure::tooLarge, stored);
    const int orientation = vips_image_get_orientation(image.get());
    const bool turned = vips_image_get_orientation_swap(image.get());
    // The bound is on the upright image; the work before the turn is on the stored one.
    const QSize bound = Compositor::boundedSize(turned ? stored.transposed() : stored, maxSide);
    const QSize target = turned ? bound.transposed() : bound;

    if (loader.format == Format::jpeg) {
        if (const int shrink = jpegShrink(stored, target); shrink > 1)
            image = open(loader, given, shrink);
    } else if ((loader.format == Format::webp || loader.format == Format::svg) &&
               target != stored) {
        const double scale = std::max(double(target.width()) / stored.width(),
                                      double(target.height()) / stored.height());
        image = open(loader, given, 1, scale);
    }
    if (!image)
        return failure(LoadFailure::truncated);
    if (scalesOnLoad && tooLarge({image->Xsize, image->Ysize}))
        return failure(LoadFailure::tooLarge, stored);
    const qint64 frameBytes = wholeFrameBytes(loader, given, image.get());
    if (frameBytes > kMaxFrameBytes)
        return failure(LoadFailure::tooLarge, stored);

    bool opaque = false;
    if (!shrinkToward(image, target) || !workingPixels(image, opaque))
        return failure(LoadFailure::failed);
    std::optional<QImage> decoded = sink(image.get(), watch, opaque);
    image = Image();
    if (!decoded) {
        if (const std::optional<LoadFailure::Kind> ended = watch.ended())
            return failure(*ended);
        return failure(LoadFailure::truncated);
    }
    decoded->setColorSpace(QColorSpace(QColorSpace::SRgb));
    std::optional<QImage> pixels = Compositor::normalize(std::move(*decoded), maxSide);
    decoded.reset();
    if (!pixels)
        return failure(LoadFailure::failed);
    *pixels = pixels->convertToFormat(QImage::Format_RGBA8888);
    if (orientation > 1) {
        // Turned at the bounded size, in memory: the pipeline before it reads in order.
        Image upright(
            vips_image_new_from_memory(pixels->constBits(), std::size_t(pixels->sizeInBytes()),
                                       pixels->width(), pixels->height(), 4, VIPS_FORMAT_UCHAR));
        if (!upright)
            return failure(LoadFailure::failed);
        vips_image_set_int(upright.get(), VIPS_META_ORIENTATION, orientation);
        if (!apply(upright,
                   [](VipsImage* in, VipsImage** out) { return vips_autorot(in, out, nullptr); }))
            return failure(LoadFailure::failed);
        std::optional<QImage> turned = sink(upright.get(), watch);
        upright = Image(); // it reads the bitmap replaced here
        if (!turned)
            return failure(watch.ended().value_or(LoadFailure::failed));
        pixels = std::move(turned);
    }
    pixels->setColorSpace(QColorSpace(QColorSpace::SRgb));
    // Strips of a stored image many times the kept one are large too (a progressive JPEG's
    // coefficients are held whole).
    const qint64 kept = qint64(pixels->width()) * pixels->height();
    beyondKept =
        frameBytes > pixels->sizeInBytes() || qint64(stored.width()) * stored.height() > 4 * kept;
    return {std::move(pixels), {}};
}

} // namespace

namespace {

// Decodes abandoned by their callers that have not ended yet.
std::atomic<int> abandonedDecodes{0};

// A decode on a thread of its own, so that its caller can give up on it when it is stopped or
// out of time: whole-frame decoders (libheif, libjxl, libwebp, an interlaced PNG's passes,
// a whole SVG) are killed only between tiles, and their first tile is the whole image.
struct Job {
    Job(const QByteArray& bytes, double maxSide, const Compositor::LoadOptions& options)
        : bytes(owned(bytes))
        , maxSide(maxSide)
        , watch(options) {}

    // A decode given up on outlives its caller's bytes where they were only lent
    // (QByteArray::fromRawData, as a fuzzer hands them over).
    static QByteArray owned(QByteArray bytes) {
        if (bytes.data_ptr().isMutable())
            return bytes;
        return QByteArray(bytes.constData(), bytes.size());
    }

    void run() {
        // One decode at a time in the process: libvips's error buffer, by which sink() judges
        // a decode, is the process's own. It also holds the memory to one image's decode; a
        // decode given up on holds it until it ends, and the next waits within its budget.
        static std::mutex oneAtATime;
        Loaded loaded;
        {
            const std::lock_guard lock(oneAtATime);
            bool beyondKept = true;
            if (const std::optional<LoadFailure::Kind> ended = watch.ended())
                loaded = failure(*ended);
            else if (const Loader* loader = sniff(bytes))
                loaded = decodeWith(*loader, bytes, maxSide, watch, beyondKept);
            else
                loaded = failure(LoadFailure::notAnImage);
            vips_error_clear();
            // This thread ends here: what libvips keeps for it goes now.
            vips_thread_shutdown();
            // The decoders' threads free what they took into arenas of their own, which glibc
            // keeps: a tray app should not hold a 100-megapixel decode's memory all day. A
            // decode that held no more than it gives leaves what the next image takes again,
            // and trimming after it cost a drop up to 16 ms and the pages it gave back.
            if (beyondKept)
                malloc_trim(0);
        }
        const std::lock_guard lock(mutex);
        result = std::move(loaded);
        done = true;
        if (givenUp)
            --abandonedDecodes;
        changed.notify_all();
    }

    const QByteArray bytes;
    const double maxSide;
    Watch watch;
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool givenUp = false; // by its caller, who returned without its result
    Loaded result;
};

} // namespace

Loaded VipsDecode::decode(const QByteArray& bytes, double maxSide,
                          const Compositor::LoadOptions& options) {
    if (!started())
        return failure(LoadFailure::failed);
    const auto job = std::make_shared<Job>(bytes, maxSide, options);
    try {
        std::thread([job] { job->run(); }).detach();
    } catch (const std::system_error&) {
        return {std::nullopt, {LoadFailure::failed, {}}}; // no thread to be had
    }
    std::unique_lock lock(job->mutex);
    // A stop is looked for as often as a tile could end.
    while (!job->changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return job->done; })) {
        if (const std::optional<LoadFailure::Kind> ended = job->watch.ended()) {
            // Left to end on its own; its result goes with it. Not failure(): the error buffer
            // is the running decode's.
            job->givenUp = true;
            ++abandonedDecodes;
            return {std::nullopt, {*ended, {}}};
        }
    }
    return std::move(job->result);
}

QStringList VipsDecode::filePatterns() {
    QStringList patterns;
    if (started()) {
        for (const Loader& loader : kLoaders) {
            if (available(loader))
                patterns << QString::fromLatin1(loader.names).split(u' ');
        }
    }
    return patterns;
}

int VipsDecode::abandoned() {
    return abandonedDecodes.load();
}

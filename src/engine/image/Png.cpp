#include "Png.h"

#include "SimdBuilds.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFileInfo>
#include <QImageWriter>
#include <QSaveFile>
#include <QStorageInfo>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <libdeflate.h>
#include <limits>
#include <memory>
#include <vector>

namespace {

// libdeflate's level: the smallest whose files are no larger than zlib's level 4 made them
// (Qt's writer, before). On the cutouts of bench/cli-throughput's 20 photographs, 5 gave 0.994x
// those bytes, the whole encode in 0.55x the time; 4 gave 1.012x, 6 took 1.4x level 5's
// deflate for 1.6 % fewer bytes.
constexpr int kDeflateLevel = 5;

void appendBigEndian(QByteArray& out, quint32 value) {
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.append(bytes, 4);
}

// A chunk's length, type and body, and then its CRC.
void appendChunk(QByteArray& out, const char* type, const std::function<void(QByteArray&)>& body) {
    const qsizetype start = out.size();
    appendBigEndian(out, 0);
    out.append(type, 4);
    body(out);
    const qsizetype size = out.size() - start - 8;
    for (int i = 0; i < 4; ++i)
        out[start + i] = char(quint32(size) >> (24 - 8 * i));
    appendBigEndian(
        out, quint32(libdeflate_crc32(0, out.constData() + start + 4, std::size_t(size + 4))));
}

struct Compressor {
    explicit Compressor(int level)
        : compressor(libdeflate_alloc_compressor(level)) {
        if (!compressor)
            throw std::bad_alloc();
    }
    ~Compressor() { libdeflate_free_compressor(compressor); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    std::size_t bound(std::size_t size) const {
        return libdeflate_zlib_compress_bound(compressor, size);
    }
    // Appends the zlib stream of `data` to `out`.
    void append(const void* data, std::size_t size, QByteArray& out) const {
        const qsizetype at = out.size();
        out.resize(at + qsizetype(bound(size))); // the new bytes are not zeroed
        const std::size_t written = libdeflate_zlib_compress(
            compressor, data, size, out.data() + at, std::size_t(out.size() - at));
        if (written == 0)
            throw std::bad_alloc(); // only when the bound was wrong: nothing to hand out
        out.resize(at + qsizetype(written));
    }

    libdeflate_compressor* compressor;
};

// One row filtered the way of libpng's default: each of the five filters is tried and the
// one whose bytes, read as signed, sum to the least is kept. `up` is the row above, or zeros.
// Writes the filter's number and the row's bytes to `out`.
PARVEL_INLINE void filterRowBody(const uchar* __restrict row, const uchar* __restrict up, int bytes,
                                 int pixelBytes, uchar* __restrict tried, uchar* __restrict out) {
    uchar* __restrict sub = tried;
    uchar* __restrict above = tried + bytes;
    uchar* __restrict average = tried + 2 * bytes;
    uchar* __restrict predicted = tried + 3 * bytes;
    // The first pixel has nothing to its left; the rest are loops without a branch, which the
    // compiler makes vector code of.
    const int first = std::min(pixelBytes, bytes);
    for (int i = 0; i < first; ++i) {
        sub[i] = row[i];
        above[i] = uchar(row[i] - up[i]);
        average[i] = uchar(row[i] - (up[i] >> 1));
        predicted[i] = uchar(row[i] - up[i]); // Paeth's guess with nothing left is the one above
    }
    for (int i = first; i < bytes; ++i) {
        const int left = row[i - pixelBytes], upper = up[i], upLeft = up[i - pixelBytes];
        sub[i] = uchar(row[i] - left);
        above[i] = uchar(row[i] - upper);
        average[i] = uchar(row[i] - ((left + upper) >> 1));
        const int toLeft = std::abs(upper - upLeft), toUp = std::abs(left - upLeft),
                  toUpLeft = std::abs(left + upper - 2 * upLeft);
        const int guess = toLeft <= toUp && toLeft <= toUpLeft ? left
                          : toUp <= toUpLeft                   ? upper
                                                               : upLeft;
        predicted[i] = uchar(row[i] - guess);
    }
    const uchar* candidates[5] = {row, sub, above, average, predicted};
    int best = 0;
    unsigned bestSum = 0;
    for (int filter = 0; filter < 5; ++filter) {
        const signed char* candidate = reinterpret_cast<const signed char*>(candidates[filter]);
        unsigned sum = 0;
        for (int i = 0; i < bytes; ++i)
            sum += unsigned(std::abs(int(candidate[i])));
        if (filter == 0 || sum < bestSum) {
            best = filter;
            bestSum = sum;
        }
    }
    out[0] = uchar(best);
    std::memcpy(out + 1, candidates[best], std::size_t(bytes));
}

__attribute__((target("avx2"))) void filterRowAvx2(const uchar* row, const uchar* up, int bytes,
                                                   int pixelBytes, uchar* tried, uchar* out) {
    filterRowBody(row, up, bytes, pixelBytes, tried, out);
}

void filterRowPlain(const uchar* row, const uchar* up, int bytes, int pixelBytes, uchar* tried,
                    uchar* out) {
    filterRowBody(row, up, bytes, pixelBytes, tried, out);
}

void filterRow(const uchar* row, const uchar* up, int bytes, int pixelBytes, uchar* tried,
               uchar* out) {
    // A clear row (much of a cutout) sums to 0 unfiltered, which no filter beats.
    const uchar* end = row + bytes;
    if (std::find_if(row, end, [](uchar b) { return b != 0; }) == end) {
        out[0] = 0;
        std::memset(out + 1, 0, std::size_t(bytes));
        return;
    }
    static const bool avx2 = __builtin_cpu_supports("avx2");
    (avx2 ? filterRowAvx2 : filterRowPlain)(row, up, bytes, pixelBytes, tried, out);
}

// 8-bit RGB or RGBA, which is what every 8-bit colour format is written as; std::nullopt for
// the rest, which Qt's writer handles.
std::optional<QImage> eightBitColour(const QImage& image) {
    switch (image.format()) {
    case QImage::Format_RGBA8888:
    case QImage::Format_RGB888:
        return image;
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGBA8888_Premultiplied:
        return image.convertToFormat(QImage::Format_RGBA8888);
    case QImage::Format_RGB32:
    case QImage::Format_RGBX8888:
        return image.convertToFormat(QImage::Format_RGB888);
    default:
        return std::nullopt;
    }
}

// What Qt's writer would write for these images, its chunks and their order included: the
// colour profile, the resolution, the pixels; faster, since its filtering and zlib were most
// of an export's time.
QByteArray encodeColour(const QImage& image) {
    const bool alpha = image.format() == QImage::Format_RGBA8888;
    const int pixelBytes = alpha ? 4 : 3;
    const qsizetype rowBytes = qsizetype(image.width()) * pixelBytes;

    // Not zeroed: every byte is written.
    const std::size_t filteredSize = std::size_t(rowBytes + 1) * std::size_t(image.height());
    const std::unique_ptr<uchar[]> filtered(new uchar[filteredSize]);
    const std::unique_ptr<uchar[]> tried(new uchar[4 * std::size_t(rowBytes)]);
    const std::vector<uchar> zeros(std::size_t(rowBytes), 0);
    for (int y = 0; y < image.height(); ++y)
        filterRow(image.constScanLine(y), y > 0 ? image.constScanLine(y - 1) : zeros.data(),
                  int(rowBytes), pixelBytes, tried.get(),
                  filtered.get() + std::size_t(y) * std::size_t(rowBytes + 1));
    const Compressor compressor(kDeflateLevel);

    QByteArray out("\x89PNG\r\n\x1a\n", 8);
    appendChunk(out, "IHDR", [&](QByteArray& body) {
        appendBigEndian(body, quint32(image.width()));
        appendBigEndian(body, quint32(image.height()));
        const char depthAndType[5] = {8, char(alpha ? 6 : 2), 0, 0, 0};
        body.append(depthAndType, 5);
    });
    const QColorSpace space = image.colorSpace();
    const QByteArray profile = space.isValid() ? space.iccProfile() : QByteArray();
    if (!profile.isEmpty())
        appendChunk(out, "iCCP", [&](QByteArray& body) {
            // A profile's name is 1 to 79 Latin-1 characters, then its end and zlib's number.
            const QByteArray name = space.description().toLatin1().left(79);
            body.append(name.isEmpty() ? QByteArray("ICC Profile") : name);
            body.append('\0').append('\0');
            compressor.append(profile.constData(), std::size_t(profile.size()), body);
        });
    if (image.dotsPerMeterX() > 0 || image.dotsPerMeterY() > 0)
        appendChunk(out, "pHYs", [&](QByteArray& body) {
            appendBigEndian(body, quint32(std::max(0, image.dotsPerMeterX())));
            appendBigEndian(body, quint32(std::max(0, image.dotsPerMeterY())));
            body.append(char(1)); // per metre
        });
    // One chunk, compressed where it goes: the 2560-pixel images exports have are far from
    // a chunk's limit of 2 GiB.
    if (compressor.bound(filteredSize) > std::size_t(std::numeric_limits<qint32>::max()) / 2)
        return {};
    appendChunk(out, "IDAT",
                [&](QByteArray& body) { compressor.append(filtered.get(), filteredSize, body); });
    appendChunk(out, "IEND", [](QByteArray&) {});
    out.squeeze(); // the compression's bound, unused, goes back
    return out;
}

QByteArray encodeWithQt(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // zlib level 4 instead of 6: half the time for about 8 % more bytes.
    writer.setQuality(50);
    if (!writer.write(image))
        bytes.clear();
    return bytes;
}

} // namespace

std::optional<QByteArray> Png::encode(const QImage& image) try {
    if (image.isNull())
        return std::nullopt;
    // Text and an offset are Qt's to write; no export has them.
    if (image.textKeys().isEmpty() && image.offset().isNull())
        if (const std::optional<QImage> colour = eightBitColour(image))
            if (QByteArray bytes = encodeColour(*colour); !bytes.isEmpty())
                return bytes;
    QByteArray bytes = encodeWithQt(image);
    if (bytes.isEmpty())
        return std::nullopt;
    return bytes;
} catch (...) {
    return std::nullopt; // out of memory for the bytes: nothing to hand out
}

std::optional<QString> Png::write(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    errno = 0;
    // flush() first: commit() renames the file into place even when writing its last bytes
    // failed (a full disk), and says it succeeded.
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush() &&
        file.commit())
        return std::nullopt;
    // QSaveFile loses the reason of a write that ran out of space and says "Unknown error".
    const int error = errno;
    const QStorageInfo disk(QFileInfo(path).absolutePath());
    if (error == ENOSPC || error == EDQUOT ||
        (disk.isValid() && disk.bytesAvailable() < bytes.size()))
        return QStringLiteral("The disk is full.");
    return file.errorString();
}

#include "FileStructure.h"

#include <QtEndian>
#include <cstring>

namespace {

// Reads bytes from a view; every read past the end gives -1.
class Bytes {
public:
    explicit Bytes(QByteArrayView bytes)
        : data_(reinterpret_cast<const std::uint8_t*>(bytes.data()))
        , size_(bytes.size()) {}

    int next() { return pos_ < size_ ? data_[pos_++] : -1; }
    int u16be() {
        const int high = next();
        const int low = next();
        return low < 0 ? -1 : high << 8 | low;
    }
    int u16le() {
        const int low = next();
        const int high = next();
        return high < 0 ? -1 : high << 8 | low;
    }
    qint64 offset() const { return pos_; }
    bool skip(qint64 count) {
        if (count < 0 || count > size_ - pos_)
            return false;
        pos_ += count;
        return true;
    }
    // Moves to just past the next 0xFF byte.
    bool passFF() {
        const void* hit = std::memchr(data_ + pos_, 0xFF, std::size_t(size_ - pos_));
        if (!hit)
            return false;
        pos_ = static_cast<const std::uint8_t*>(hit) - data_ + 1;
        return true;
    }

private:
    const std::uint8_t* data_;
    qint64 size_;
    qint64 pos_ = 0;
};

constexpr int kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA, kTem = 0x01;

bool isRestart(int marker) {
    return marker >= 0xD0 && marker <= 0xD7;
}

// Frame headers: every SOFn but DHT (C4), JPG (C8) and DAC (CC).
bool isFrame(int marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

bool isProgressive(int marker) {
    return marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
}

// After a scan header: the entropy-coded data, where 0xFF is followed by 0x00 (a stuffed
// byte) or a restart marker, until a real marker ends the scan. Returns that marker.
int endOfScan(Bytes& in) {
    for (;;) {
        if (!in.passFF())
            return -1;
        int next = in.next();
        while (next == 0xFF)
            next = in.next();
        if (next != 0x00 && !isRestart(next))
            return next;
    }
}

qint64 colourTableSize(int flags) {
    return flags & 0x80 ? 3 << ((flags & 7) + 1) : 0;
}

bool skipSubBlocks(Bytes& in) {
    for (;;) {
        const int size = in.next();
        if (size <= 0)
            return size == 0;
        if (!in.skip(size))
            return false;
    }
}

bool isText(const char* type) {
    return std::memcmp(type, "tEXt", 4) == 0 || std::memcmp(type, "zTXt", 4) == 0 ||
           std::memcmp(type, "iTXt", 4) == 0;
}

// Calls chunk(offset, type, total bytes of the chunk) for each chunk after the signature, up
// to IEND; returns the offset where the walk stopped: past IEND, or at a chunk that runs past
// the end.
template <typename Chunk> qint64 walkPng(QByteArrayView png, Chunk&& chunk) {
    qint64 at = 8;
    while (at + 12 <= png.size()) {
        const qint64 length = qFromBigEndian<quint32>(png.data() + at);
        const char* type = png.data() + at + 4;
        const qint64 total = 12 + length;
        if (total > png.size() - at)
            return at;
        chunk(at, type, total);
        at += total;
        if (std::memcmp(type, "IEND", 4) == 0)
            return at;
    }
    return at;
}

} // namespace

JpegStructure walkJpeg(QByteArrayView jpeg) {
    JpegStructure walked;
    Bytes in(jpeg);
    if (in.next() != 0xFF || in.next() != kSoi)
        return walked;
    constexpr int kReadNext = -2;
    int marker = kReadNext;
    int components = 0;
    while (walked.scans <= kMaxJpegScans) {
        if (marker == kReadNext) {
            // The decoder skips stray bytes before a marker; so do we.
            if (!in.passFF())
                break;
            marker = in.next();
            while (marker == 0xFF) // fill bytes
                marker = in.next();
        }
        if (marker < 0 || marker == kEoi)
            break;
        if (marker == kTem || isRestart(marker)) {
            marker = kReadNext;
            continue;
        }
        qint64 length = in.u16be();
        if (length < 2)
            break;
        length -= 2;
        if (isFrame(marker) && length >= 6 && components == 0) {
            in.next(); // precision
            const int height = in.u16be();
            const int width = in.u16be();
            components = in.next();
            walked.stored = {width, height};
            walked.buffered = isProgressive(marker);
            length -= 6;
        } else if (marker == kSos && length >= 1) {
            const int inScan = in.next();
            length -= 1;
            if (++walked.scans > 1 || inScan < components)
                walked.buffered = true;
        }
        if (!in.skip(length))
            break;
        if (marker == kSos) {
            const qint64 start = in.offset();
            marker = endOfScan(in);
            walked.coded += std::max<qint64>(0, in.offset() - start - 2); // less its end marker
        } else {
            marker = kReadNext;
        }
    }
    return walked;
}

bool jpegDataTooShort(const JpegStructure& jpeg) {
    const qint64 blocks = qint64(jpeg.stored.width()) * jpeg.stored.height() / 64;
    return jpeg.coded * 8 * 100 < blocks;
}

bool gifFirstFrameComplete(QByteArrayView gif) {
    Bytes in(gif);
    if (!in.skip(6 + 4)) // signature, version, logical screen size
        return false;
    const int flags = in.next();
    if (flags < 0 || !in.skip(2 + colourTableSize(flags))) // background, aspect, colour table
        return false;
    for (;;) {
        const int block = in.next();
        if (block == 0x21) { // extension: label, then data
            if (in.next() < 0 || !skipSubBlocks(in))
                return false;
        } else if (block == 0x2C) { // image: position and size, flags, LZW code size, data
            if (!in.skip(8))
                return false;
            const int imageFlags = in.next();
            return imageFlags >= 0 && in.skip(colourTableSize(imageFlags)) && in.next() >= 0 &&
                   skipSubBlocks(in);
        } else {
            return false; // the trailer before any image, or the end of the file
        }
    }
}

bool bmpComplete(QByteArrayView bmp) {
    if (bmp.size() < 26)
        return false;
    const auto u16 = [&](int at) { return qFromLittleEndian<quint16>(bmp.data() + at); };
    const auto u32 = [&](int at) { return qFromLittleEndian<quint32>(bmp.data() + at); };
    qint64 width = 0, height = 0, bits = 0, compression = 0, dataSize = 0;
    if (u32(14) == 12) { // the old core header
        width = u16(18);
        height = u16(20);
        bits = u16(24);
    } else if (u32(14) >= 40 && bmp.size() >= 38) {
        width = qint32(u32(18));
        height = std::abs(qint64(qint32(u32(22)))); // negative: stored top row first
        bits = u16(28);
        compression = u32(30);
        dataSize = u32(34);
    } else {
        return true; // a header we do not know: the decoder decides
    }
    const qint64 available = bmp.size() - qint64(u32(10));
    if (available < 0)
        return false;
    const bool uncompressed = compression == 0 || compression == 3 || compression == 6;
    if (uncompressed && width > 0) {
        const qint64 row = (width * bits + 31) / 32 * 4;
        // More rows than the file can hold is short of data, and the product could overflow.
        if (row > 0 && height > available / row)
            return false;
        dataSize = row * height;
    }
    return available >= dataSize;
}

PngText pngText(QByteArrayView png) {
    PngText text;
    walkPng(png, [&](qint64, const char* type, qint64 total) {
        if (!isText(type))
            return;
        ++text.chunks;
        // iTXt: keyword, NUL, then its compression flag.
        const char* data = type + 4;
        const qint64 length = total - 12;
        const bool compressed =
            std::memcmp(type, "zTXt", 4) == 0 || (std::memcmp(type, "iTXt", 4) == 0 && [&] {
                const void* end = std::memchr(data, 0, std::size_t(length));
                const qint64 at = end ? static_cast<const char*>(end) - data + 1 : length;
                return at < length && data[at] != 0;
            }());
        text.compressed += compressed;
    });
    return text;
}

QByteArray pngWithoutText(const QByteArray& png) {
    QByteArray kept = png.left(8);
    bool dropped = false;
    const qint64 stopped = walkPng(png, [&](qint64 at, const char* type, qint64 total) {
        if (isText(type))
            dropped = true;
        else
            kept.append(png.constData() + at, total);
    });
    // A chunk that runs past the end: image data is left for the decoder to find short; any
    // other chunk libpng would allocate whole, as long as it says, before finding it cut.
    const bool cutInImageData =
        stopped + 8 <= png.size() && std::memcmp(png.constData() + stopped + 4, "IDAT", 4) == 0;
    if (stopped < png.size() && !cutInImageData)
        return kept;
    if (!dropped)
        return png;
    return kept + png.mid(stopped);
}

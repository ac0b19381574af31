#include "Truncation.h"

#include <QIODevice>
#include <QtEndian>
#include <cstring>
#include <vector>

namespace {

// Buffered reading with a fast search for 0xFF, the only byte that starts a marker.
class ByteReader {
public:
    explicit ByteReader(QIODevice& device)
        : device_(device) {}

    int next() {
        if (pos_ == end_ && !refill())
            return -1;
        return std::uint8_t(buffer_[pos_++]);
    }

    bool skip(qint64 count) {
        while (count > 0) {
            if (pos_ == end_ && !refill())
                return false;
            const qint64 step = std::min<qint64>(count, end_ - pos_);
            pos_ += step;
            count -= step;
        }
        return true;
    }

    // Moves to just past the next 0xFF byte.
    bool passFF() {
        for (;;) {
            if (pos_ == end_ && !refill())
                return false;
            const void* hit = std::memchr(buffer_.data() + pos_, 0xFF, std::size_t(end_ - pos_));
            if (hit) {
                pos_ = static_cast<const char*>(hit) - buffer_.data() + 1;
                return true;
            }
            pos_ = end_;
        }
    }

private:
    bool refill() {
        const qint64 got = device_.read(buffer_.data(), qint64(buffer_.size()));
        pos_ = 0;
        end_ = got > 0 ? got : 0;
        return end_ > 0;
    }

    QIODevice& device_;
    std::vector<char> buffer_ = std::vector<char>(1 << 16);
    qint64 pos_ = 0;
    qint64 end_ = 0;
};

// JPEG: the marker segments, and the entropy-coded data of every scan, up to the
// end-of-image marker. Anything after it (thumbnails, appended video) is not read.
constexpr int kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA, kTem = 0x01;
bool isRestart(int marker) {
    return marker >= 0xD0 && marker <= 0xD7;
}

// After a scan header: the entropy-coded data, where 0xFF is followed by 0x00 (a stuffed
// byte) or a restart marker, until a real marker ends the scan. Returns that marker.
int endOfScan(ByteReader& in) {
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

bool jpegReachesEnd(ByteReader& in) {
    if (in.next() != 0xFF || in.next() != kSoi)
        return false;
    constexpr int kReadNext = -2;
    int marker = kReadNext;
    for (;;) {
        if (marker == kReadNext) {
            // The decoder skips stray bytes before a marker; so do we.
            if (!in.passFF())
                return false;
            marker = in.next();
            while (marker == 0xFF) // fill bytes
                marker = in.next();
        }
        if (marker < 0)
            return false;
        if (marker == kEoi)
            return true;
        if (marker == kTem || isRestart(marker)) {
            marker = kReadNext;
            continue;
        }
        const int high = in.next();
        const int low = in.next();
        if (low < 0 || (high << 8 | low) < 2 || !in.skip((high << 8 | low) - 2))
            return false;
        marker = marker == kSos ? endOfScan(in) : kReadNext;
    }
}

// GIF: only the first frame is shown, so it must be whole; later ones may be cut.
bool skipSubBlocks(ByteReader& in) {
    for (;;) {
        const int size = in.next();
        if (size <= 0)
            return size == 0;
        if (!in.skip(size))
            return false;
    }
}

qint64 colourTableSize(int flags) {
    return flags & 0x80 ? 3 << ((flags & 7) + 1) : 0;
}

bool gifFirstFrameComplete(ByteReader& in) {
    if (!in.skip(6 + 4)) // signature, version, screen size
        return false;
    const int flags = in.next();
    if (!in.skip(2 + colourTableSize(flags))) // background, aspect, global colour table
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

// BMP: uncompressed rows take a known number of bytes after the pixel offset.
bool bmpComplete(QIODevice& device, qint64 start) {
    const QByteArray h = device.read(38);
    if (h.size() < 26)
        return false;
    const auto u16 = [&](int at) { return qFromLittleEndian<quint16>(h.constData() + at); };
    const auto u32 = [&](int at) { return qFromLittleEndian<quint32>(h.constData() + at); };
    qint64 width = 0, height = 0, bits = 0, compression = 0, dataSize = 0;
    if (u32(14) == 12) { // the old core header
        width = u16(18);
        height = u16(20);
        bits = u16(24);
    } else if (u32(14) >= 40 && h.size() >= 38) {
        width = qint32(u32(18));
        height = std::abs(qint64(qint32(u32(22)))); // negative: stored top row first
        bits = u16(28);
        compression = u32(30);
        dataSize = u32(34);
    } else {
        return true; // a header we do not know: the decoder decides
    }
    const bool uncompressed = compression == 0 || compression == 3 || compression == 6;
    if (uncompressed && width > 0)
        dataSize = (width * bits + 31) / 32 * 4 * height;
    return device.size() - start >= qint64(u32(10)) + dataSize;
}

} // namespace

bool isTruncated(QIODevice& device) {
    const QByteArray magic = device.peek(4);
    if (magic.startsWith("\xFF\xD8\xFF")) {
        ByteReader in(device);
        return !jpegReachesEnd(in);
    }
    if (magic.startsWith("GIF8")) {
        ByteReader in(device);
        return !gifFirstFrameComplete(in);
    }
    if (magic.startsWith("BM"))
        return !bmpComplete(device, device.pos());
    return false;
}

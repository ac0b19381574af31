#include "Truncation.h"

#include <QIODevice>
#include <QtEndian>
#include <climits>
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

    // Big-endian, as JPEG stores it; -1 at the end.
    // Bytes taken so far.
    qint64 offset() const { return read_ + pos_; }

    int u16() {
        const int high = next();
        const int low = next();
        return low < 0 ? -1 : high << 8 | low;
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
        read_ += end_;
        const qint64 got = device_.read(buffer_.data(), qint64(buffer_.size()));
        pos_ = 0;
        end_ = got > 0 ? got : 0;
        return end_ > 0;
    }

    QIODevice& device_;
    std::vector<char> buffer_ = std::vector<char>(1 << 16);
    qint64 pos_ = 0;
    qint64 end_ = 0;
    qint64 read_ = 0; // bytes before the buffer's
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

// Frame headers: every SOFn but DHT (C4), JPG (C8) and DAC (CC).
bool isFrame(int marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

bool isProgressive(int marker) {
    return marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
}

// Huffman-coded DCT frames: baseline, extended and progressive.
bool isHuffmanDct(int marker) {
    return marker == 0xC0 || marker == 0xC1 || marker == 0xC2;
}

// What libjpeg makes of the frame: it holds the whole image's coefficients when the frame is
// progressive or a scan holds fewer components than the frame (more than one scan follows).
struct JpegFrame {
    QSize stored;
    int components = 0;
    bool progressive = false;
    int scans = 0;
    int firstScanComponents = 0;
    bool huffman = false;
    // 8x8 blocks of all components, without the padding to whole MCUs.
    qint64 blocks = 0;
    // Entropy-coded bytes of all scans.
    qint64 coded = 0;

    bool buffered() const {
        return progressive || scans > 1 || (scans == 1 && firstScanComponents < components);
    }
    // Huffman codes are at least a bit long, and a block codes at least its DC difference and,
    // in a sequential scan, the end of its AC coefficients. Less data than that is a file cut
    // short inside its scans, which the decoder pads with grey, however large the frame says
    // it is.
    bool codedTooShort() const { return huffman && coded * 8 < blocks * (progressive ? 1 : 2); }
};

bool jpegReachesEnd(ByteReader& in, JpegFrame& frame) {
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
        qint64 length = in.u16();
        if (length < 2)
            return false;
        length -= 2;
        if (isFrame(marker) && length >= 6 && frame.components == 0) {
            in.next(); // precision
            const int height = in.u16();
            const int width = in.u16();
            frame.components = in.next();
            frame.stored = {width, height};
            frame.progressive = isProgressive(marker);
            length -= 6;
            if (length >= 3 * frame.components) {
                std::vector<std::pair<int, int>> sampling; // horizontal, vertical
                int most[2] = {1, 1};
                for (int c = 0; c < frame.components; ++c) {
                    in.next(); // component id
                    const int factors = in.next();
                    in.next(); // quantization table
                    sampling.emplace_back(std::max(1, factors >> 4), std::max(1, factors & 15));
                    most[0] = std::max(most[0], sampling.back().first);
                    most[1] = std::max(most[1], sampling.back().second);
                }
                length -= 3 * frame.components;
                frame.huffman = isHuffmanDct(marker);
                for (const auto& [h, v] : sampling) {
                    const qint64 w = (qint64(width) * h + most[0] - 1) / most[0];
                    const qint64 r = (qint64(height) * v + most[1] - 1) / most[1];
                    frame.blocks += ((w + 7) / 8) * ((r + 7) / 8);
                }
            }
        } else if (marker == kSos && length >= 1) {
            const int components = in.next();
            if (++frame.scans == 1)
                frame.firstScanComponents = components;
            length -= 1;
        }
        if (!in.skip(length))
            return false;
        if (marker == kSos) {
            const qint64 start = in.offset();
            marker = endOfScan(in);
            frame.coded += in.offset() - start - 2; // the marker that ends it is not data
        } else {
            marker = kReadNext;
        }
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

// The decoder allocates the logical screen, or where the first frame ends on an axis the
// screen gives as 0; the reader tells the first frame's size where the screen looks
// unreasonable beside it.
bool gifFirstFrameComplete(ByteReader& in, QSize& allocated) {
    if (!in.skip(6)) // signature, version
        return false;
    const auto u16 = [&] {
        const int low = in.next();
        return low | in.next() << 8;
    };
    const int screenWidth = u16();
    const int screenHeight = u16();
    const int flags = in.next();
    if (!in.skip(2 + colourTableSize(flags))) // background, aspect, global colour table
        return false;
    for (;;) {
        const int block = in.next();
        if (block == 0x21) { // extension: label, then data
            if (in.next() < 0 || !skipSubBlocks(in))
                return false;
        } else if (block == 0x2C) { // image: position and size, flags, LZW code size, data
            const int left = u16();
            const int top = u16();
            const int width = u16();
            const int height = u16();
            allocated = {screenWidth > 0 ? screenWidth : left + width,
                         screenHeight > 0 ? screenHeight : top + height};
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
    const qint64 available = device.size() - start - qint64(u32(10));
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

// PNG: chunks, each a length, a type, its data and a CRC, up to IEND. `imageData` tells
// whether an IDAT chunk began before the file stopped.
bool pngReachesEnd(QIODevice& device, bool& imageData) {
    imageData = false;
    if (!device.seek(device.pos() + 8))
        return false;
    for (;;) {
        const QByteArray header = device.read(8);
        if (header.size() < 8)
            return false;
        if (header.endsWith("IEND"))
            return true;
        if (header.endsWith("IDAT"))
            imageData = true;
        const qint64 next = device.pos() + qFromBigEndian<quint32>(header.constData()) + 4;
        if (next > device.size() || !device.seek(next))
            return false;
    }
}

// ICO and CUR: the decoder reads the first entry, PNG data at its offset or a BMP info header
// whose size stands in for a directory size of 0 (meant as 256).
std::optional<QSize> icoFirstImageSize(QIODevice& device) {
    const QByteArray entry = device.read(6 + 16).mid(6);
    if (entry.size() < 16)
        return std::nullopt;
    const quint32 offset = qFromLittleEndian<quint32>(entry.constData() + 12);
    if (!device.seek(offset))
        return std::nullopt;
    const QByteArray image = device.read(24);
    if (image.startsWith("\x89PNG\r\n\x1A\n") && image.size() >= 24)
        return QSize(int(qMin<quint32>(qFromBigEndian<quint32>(image.constData() + 16), INT_MAX)),
                     int(qMin<quint32>(qFromBigEndian<quint32>(image.constData() + 20), INT_MAX)));
    if (image.size() < 12)
        return std::nullopt;
    const int width = quint8(entry[0]), height = quint8(entry[1]);
    return QSize(width ? width : qFromLittleEndian<qint32>(image.constData() + 4),
                 height ? height : qFromLittleEndian<qint32>(image.constData() + 8) / 2);
}

} // namespace

FileStructure walkStructure(QIODevice& device, const QByteArray& format) {
    FileStructure walked;
    if (!device.seek(0))
        return {true, false, std::nullopt};
    const QByteArray magic = device.peek(8);
    if (magic.startsWith("\xFF\xD8\xFF")) {
        ByteReader in(device);
        JpegFrame frame;
        walked.truncated = !jpegReachesEnd(in, frame) || frame.codedTooShort();
        if (frame.buffered())
            walked.allocated = frame.stored;
    } else if (magic.startsWith("GIF8")) {
        ByteReader in(device);
        QSize allocated;
        walked.truncated = !gifFirstFrameComplete(in, allocated);
        if (allocated.isValid())
            walked.allocated = allocated;
    } else if (magic.startsWith("BM")) {
        walked.truncated = !bmpComplete(device, device.pos());
    } else if (magic.startsWith("\x89PNG\r\n\x1A\n")) {
        bool imageData = false;
        walked.truncated = !pngReachesEnd(device, imageData);
        walked.endsBeforeImageData = walked.truncated && !imageData;
    } else if (format == "ico" || format == "cur") {
        walked.allocated = icoFirstImageSize(device);
    }
    return walked;
}

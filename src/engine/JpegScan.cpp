#include "JpegScan.h"

#include <QIODevice>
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

} // namespace

bool jpegReachesEnd(QIODevice& device) {
    ByteReader in(device);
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

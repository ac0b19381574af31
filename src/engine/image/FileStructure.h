#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QSize>

// The few things about an image file that are read from its structure before any decoder sees
// it, where a decoder would otherwise spend without bound or report success on a part.

// More scans than this and a JPEG is refused. libjpeg's own progression writes at most six a
// component (60 for its ten components; 10 for colour), jpegtran and mozjpeg stay under that,
// and a sequential file has one a component. libjpeg before libjpeg-turbo 3.0.4 goes over the
// whole image's coefficients for every scan, before the first row comes out, where nothing can
// stop it: 2000 scans of a 450 KB file took it 58 s.
inline constexpr int kMaxJpegScans = 64;

struct JpegStructure {
    int scans = 0; // counted up to kMaxJpegScans + 1
    QSize stored;  // the frame's size; invalid without a frame header
    // libjpeg holds every coefficient of the image at its stored size, whatever it is asked to
    // scale to: a progressive frame, or more than one scan.
    bool buffered = false;
    qint64 coded = 0; // bytes of entropy-coded data in all scans
};
// Walks the markers and the entropy-coded data of each scan up to the end-of-image marker.
JpegStructure walkJpeg(QByteArrayView jpeg);
// A frame larger than the pixel limit is decoded at a reduced scale, but libjpeg still reads
// every block of it, padding what the data lacks. A frame that is given less than a bit for
// every hundred of its 8x8 blocks is nearly all padding: an arithmetic-coded one of 106 bytes
// declaring 65500x65500 took it 23 s. No encoder's output comes near that, however flat.
bool jpegDataTooShort(const JpegStructure& jpeg);

// GIF: only the first frame is shown, so it must be whole; later ones may be cut. The decoder
// pads a first frame cut short and says nothing.
bool gifFirstFrameComplete(QByteArrayView gif);

// BMP: the rows an uncompressed bitmap declares are all in the file. The decoder leaves the
// missing ones blank and reports success.
bool bmpComplete(QByteArrayView bmp);

// PNG: the file without its text chunks (tEXt, zTXt, iTXt), which are nothing to a cutout:
// libpng would inflate each compressed one to up to 50 MB while reading the header, and keep
// them. The bytes as they are when there are none. A file cut in a chunk other than image
// data ends before it: libpng allocates what a chunk declares (a text chunk saying 1.7 GB)
// before it reads it.
QByteArray pngWithoutText(const QByteArray& png);
// Compressed text chunks, and text chunks of any kind, in a PNG.
struct PngText {
    int chunks = 0;
    int compressed = 0;
};
PngText pngText(QByteArrayView png);

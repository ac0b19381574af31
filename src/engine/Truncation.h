#pragma once

#include <QByteArray>
#include <QSize>
#include <optional>

class QIODevice;

// What the structure of an image file tells, walked without decoding.
struct FileStructure {
    // The file stops before its data does. The JPEG, GIF and BMP decoders return what they
    // managed to decode of a file cut short (a JPEG padded with grey, a GIF or BMP left partly
    // blank) and report success, so those three are refused on this; a PNG's decoder fails on
    // its own, and this only says why.
    bool truncated = false;
    // A PNG stops before its image data starts: refused too, as nothing could be decoded and
    // libpng allocates what a chunk declares (a text chunk saying 1.7 GB) before reading it.
    bool endsBeforeImageData = false;
    // The pixels the decoder allocates where that is more than QImageReader::size() tells or
    // than a reduced decode needs: every coefficient of a progressive or multi-scan JPEG at its
    // stored size, a GIF's logical screen, the image an icon's first entry holds.
    std::optional<QSize> allocated;
};

// Reads the device from its start. `format` is the reader's name for it: icons have no
// signature of their own.
FileStructure walkStructure(QIODevice& device, const QByteArray& format);

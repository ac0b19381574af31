#include "Png.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageWriter>
#include <QSaveFile>
#include <QStorageInfo>
#include <cerrno>

std::optional<QByteArray> Png::encode(const QImage& image) try {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // zlib level 4 instead of 6: half the time on the main thread for about 8 % more bytes.
    writer.setQuality(50);
    if (image.isNull() || !writer.write(image))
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

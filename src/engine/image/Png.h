#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <optional>

// PNG as every export writes it, from the app or the command line.
namespace Png {

std::optional<QByteArray> encode(const QImage& image);

// Writes the bytes atomically: the file is replaced whole or left as it was. On failure
// returns what failed: "The disk is full." where there was no room, else the system's
// description of the error.
std::optional<QString> write(const QString& path, const QByteArray& bytes);

} // namespace Png

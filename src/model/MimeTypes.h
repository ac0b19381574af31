#pragma once

#include <QString>

// The MIME types the model reads and writes, in one place.
namespace MimeTypes {
inline const QString png = QStringLiteral("image/png");
inline const QString uriList = QStringLiteral("text/uri-list");
inline const QString imagePrefix = QStringLiteral("image/");
} // namespace MimeTypes

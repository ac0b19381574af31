#pragma once

#include <QByteArray>
#include <QList>

// What an SVG document reaches outside itself, read before it is rendered: the renderer would
// otherwise open what an <image>, a <use> or a style names (a file beside the one given, any
// absolute path, a device or a pipe that never answers).
struct SvgReferences {
    // Something outside the document is named: a file, a device, a URL, a style sheet, an
    // external entity. Such a document is refused whole.
    bool outside = false;
    // The document is not well-formed XML (a compressed SVG among them).
    bool malformed = false;
    // The images the document carries in data: URLs, decoded, for their own checks.
    QList<QByteArray> embedded;
};

SvgReferences svgReferences(const QByteArray& svg);

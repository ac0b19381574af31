/*
 * Scans an SVG as XML, without rendering it, for what it refers to beyond its own elements.
 * svgReferences walks the tokens and passes href values and style text to a Reader, which sorts
 * each reference into the shared result: ignored when inside the document, decoded when it is a
 * data URL, otherwise flagged as outside. Constructs that can pull in other files, such as
 * external entities or stylesheet instructions, set the flag directly.
 */
#include "SvgReferences.h"

#include <QRegularExpression>
#include <QXmlStreamReader>
#include <optional>

namespace {

const QString kXInclude = QStringLiteral("http://www.w3.org/2001/XInclude");

// "data:[type][;base64],payload"; nullopt when it does not decode.
std::optional<QByteArray> dataPayload(QStringView url) {
    const qsizetype comma = url.indexOf(u',');
    if (comma < 0)
        return std::nullopt;
    // Skips the five characters of "data:", which the caller has already matched. For
    // "data:image/png;base64,AAAA" the comma is at 21 and head is "image/png;base64".
    const QStringView head = url.mid(5, comma - 5);
    QByteArray payload = url.mid(comma + 1).toLatin1();
    if (!head.endsWith(u";base64", Qt::CaseInsensitive))
        return QByteArray::fromPercentEncoding(payload);
    // The strict decoding below stops at any character outside the alphabet, so line breaks and
    // indentation in a wrapped payload must go first.
    payload.replace(' ', "").replace('\n', "").replace('\r', "").replace('\t', "");
    auto decoded = QByteArray::fromBase64Encoding(payload, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

// Holds only a reference to the result, which must outlive it.
class Reader {
public:
    explicit Reader(SvgReferences& found)
        : found_(found) {}

    // A reference from an href or a url(): within the document, data it carries, or outside.
    void reference(QStringView ref) {
        ref = ref.trimmed();
        if (ref.isEmpty() || ref.startsWith(u'#'))
            return;
        if (ref.startsWith(u"data:", Qt::CaseInsensitive)) {
            if (std::optional<QByteArray> payload = dataPayload(ref))
                found_.embedded.append(*payload);
            else
                found_.outside = true; // not data the renderer could use, so not left to it
            return;
        }
        // No scheme is examined: a relative "photo.png" counts as outside just like a full
        // address.
        found_.outside = true;
    }

    // Styles, in attributes and in <style>: every url() and any @import.
    void style(const QString& text) {
        // Group 1 is the optional quote, which \1 requires again at the end; group 2 is the bare
        // address, so url('#g') yields #g.
        static const QRegularExpression url(
            QStringLiteral("url\\(\\s*(['\"]?)([^'\")]*)\\1\\s*\\)"),
            QRegularExpression::CaseInsensitiveOption);
        // An import may name its target in a plain string without url(), which the pattern would
        // miss, so the keyword alone is enough.
        if (text.contains(u"@import", Qt::CaseInsensitive))
            found_.outside = true;
        for (QRegularExpressionMatchIterator it = url.globalMatch(text); it.hasNext();)
            reference(it.next().captured(2));
    }

private:
    SvgReferences& found_;
};

} // namespace

SvgReferences svgReferences(const QByteArray& svg) {
    SvgReferences found;
    Reader refs(found);
    QXmlStreamReader xml(svg);
    bool inStyle = false;
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::DTD:
            // Entities with neither identifier are defined inside the document and are not
            // flagged.
            for (const QXmlStreamEntityDeclaration& entity : xml.entityDeclarations())
                if (!entity.systemId().isEmpty() || !entity.publicId().isEmpty())
                    found.outside = true;
            break;
        case QXmlStreamReader::ProcessingInstruction:
            if (xml.processingInstructionTarget() == QLatin1String("xml-stylesheet"))
                found.outside = true;
            break;
        case QXmlStreamReader::StartElement: {
            if (xml.namespaceUri() == kXInclude)
                found.outside = true;
            inStyle = xml.name() == QLatin1String("style");
            // A link is followed by a person, never fetched by the renderer.
            const bool link = xml.name() == QLatin1String("a");
            for (const QXmlStreamAttribute& attribute : xml.attributes()) {
                // name() leaves out the namespace prefix, so xlink:href is matched as well as
                // href.
                if (attribute.name() == QLatin1String("href")) {
                    if (!link)
                        refs.reference(attribute.value());
                } else {
                    refs.style(attribute.value().toString()); // fill="url(...)", style="..."
                }
            }
            break;
        }
        case QXmlStreamReader::Characters:
            if (inStyle)
                refs.style(xml.text().toString());
            break;
        case QXmlStreamReader::EndElement:
            inStyle = false;
            break;
        default:
            break;
        }
    }
    // The loop also ends at a parse error; what was found before it is kept, but covers only that
    // part of the document.
    found.malformed = xml.hasError();
    return found;
}

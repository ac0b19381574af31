// Writes the fuzzer's seed files into the directory given: a small picture in every format Qt
// writes here, and damaged ones that our own checks and the decoders must refuse cheaply (cut
// short, or declaring sizes far beyond what the file holds). Files named after the directory
// are copied in too, if small: a seed of a photograph's size makes every run a photograph's
// decode, and the fuzzer's minute goes on a few thousand of them.
// libvips writes what Qt cannot: HEIC, AVIF, JPEG XL and GIF. Its headers first: glib's name struct
// members `signals`, which Qt defines as a macro.
// clang-format off
#include <vips/vips.h>
// clang-format on

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QtEndian>
#include <cstdio>

namespace {

QImage picture() {
    QImage image(24, 16, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.fillRect(0, 0, 12, 16, QColor(200, 40, 40));
    painter.setBrush(QColor(40, 40, 200, 160));
    painter.drawEllipse(8, 2, 14, 12);
    return image;
}

QByteArray encoded(const QImage& image, const char* format, bool progressive = false) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setProgressiveScanWrite(progressive);
    return writer.write(image) ? bytes : QByteArray();
}

quint32 crc32(const QByteArray& bytes) {
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= std::uint8_t(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// The PNG with its header's size replaced, its checksum made right again so that the
// decoder believes it.
QByteArray pngDeclaring(QByteArray png, quint32 width, quint32 height) {
    qToBigEndian(width, png.data() + 16);
    qToBigEndian(height, png.data() + 20);
    qToBigEndian(crc32(png.mid(12, 17)), png.data() + 29);
    return png;
}

// The JPEG with the size in its start-of-frame segment replaced.
QByteArray jpegDeclaring(QByteArray jpeg, quint16 width, quint16 height) {
    for (qsizetype at = 2; at + 9 < jpeg.size();) {
        const auto marker = std::uint8_t(jpeg[at + 1]);
        if (marker >= 0xC0 && marker <= 0xC2) {
            qToBigEndian(height, jpeg.data() + at + 5);
            qToBigEndian(width, jpeg.data() + at + 7);
            break;
        }
        at += 2 + qFromBigEndian<quint16>(jpeg.constData() + at + 2);
    }
    return jpeg;
}

// The PNG with text chunks before its image data, plain and compressed, as cameras and
// editors write them: the decoder keeps them all.
QByteArray pngWithText(const QByteArray& png) {
    const auto chunk = [](const QByteArray& type, const QByteArray& data) {
        QByteArray bytes(4, '\0');
        qToBigEndian(quint32(data.size()), bytes.data());
        bytes += type + data;
        QByteArray crc(4, '\0');
        qToBigEndian(crc32(type + data), crc.data());
        return bytes + crc;
    };
    // qCompress puts the length before the zlib stream; zTXt holds the stream alone.
    const QByteArray text = QByteArray("a long comment, ").repeated(16);
    const QByteArray compressed = qCompress(text).mid(4);
    QByteArray chunks = chunk("tEXt", QByteArray("Title") + '\0' + "seed") +
                        chunk("zTXt", QByteArray("Comment") + '\0' + '\0' + compressed) +
                        chunk("zTXt", QByteArray("Description") + '\0' + '\0' + compressed);
    // After the signature (8 bytes) and the header chunk (25).
    return png.left(33) + chunks + png.mid(33);
}

// An icon whose one entry is `image` (a PNG here), its directory saying 16 x 16.
QByteArray icoHolding(const QByteArray& image) {
    QByteArray ico(22, '\0');
    qToLittleEndian<quint16>(1, ico.data() + 2); // type: icon
    qToLittleEndian<quint16>(1, ico.data() + 4); // one entry
    ico[6] = 16;
    ico[7] = 16;
    qToLittleEndian<quint16>(1, ico.data() + 10);
    qToLittleEndian<quint16>(32, ico.data() + 12);
    qToLittleEndian(quint32(image.size()), ico.data() + 14);
    qToLittleEndian<quint32>(22, ico.data() + 18);
    return ico + image;
}

// The picture through one of libvips's savers ("heifsave_buffer", "jxlsave_buffer"), with an
// option or two; empty where this libvips cannot write it.
QByteArray vipsEncoded(const QImage& image, const char* saver, const char* option = nullptr,
                       int value = 0) {
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    VipsImage* in = vips_image_new_from_memory(rgba.constBits(), std::size_t(rgba.sizeInBytes()),
                                               rgba.width(), rgba.height(), 4, VIPS_FORMAT_UCHAR);
    if (in)
        in->Type = VIPS_INTERPRETATION_sRGB; // four bands of memory say nothing of colour
    void* data = nullptr;
    std::size_t size = 0;
    VipsArea* out = nullptr;
    VipsOperation* operation = vips_operation_new(saver);
    QByteArray bytes;
    if (in && operation) {
        g_object_set(operation, "in", in, nullptr);
        if (option)
            g_object_set(operation, option, value, nullptr);
        if (vips_cache_operation_buildp(&operation) == 0) {
            g_object_get(operation, "buffer", &out, nullptr);
            if (out) {
                data = out->data;
                size = out->length;
                bytes = QByteArray(static_cast<const char*>(data), qsizetype(size));
                vips_area_unref(out);
            }
        }
        vips_object_unref_outputs(VIPS_OBJECT(operation));
    }
    if (operation)
        g_object_unref(operation);
    if (in)
        g_object_unref(in);
    vips_error_clear();
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY [FILE...]\n", argv[0]);
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!dir.mkpath("."))
        return 1;
    int failed = 0;
    const auto save = [&](const QString& name, const QByteArray& bytes) {
        QFile file(dir.filePath(name));
        if (bytes.isEmpty() || !file.open(QIODevice::WriteOnly) ||
            file.write(bytes) != bytes.size()) {
            std::fprintf(stderr, "could not make %s\n", qPrintable(name));
            ++failed;
        }
    };

    if (VIPS_INIT(argv[0]) != 0)
        return 1;
    const QImage image = picture();
    const QList<QByteArray> writable = QImageWriter::supportedImageFormats();
    for (const char* format : {"png", "jpg", "bmp", "ico", "icns", "webp", "tiff", "ppm", "xpm"}) {
        if (writable.contains(format))
            save(QStringLiteral("small.%1").arg(format), encoded(image, format));
    }
    const QByteArray png = encoded(image, "png");
    const QByteArray jpeg = encoded(image, "jpg");
    const QByteArray progressive = encoded(image, "jpg", true);
    const QByteArray bmp = encoded(image, "bmp");
    save("progressive.jpg", progressive);
    save("grey.png", encoded(image.convertToFormat(QImage::Format_Grayscale8), "png"));
    save("deep.png", encoded(image.convertToFormat(QImage::Format_RGBA64), "png"));

    save("cut-short.jpg", jpeg.left(jpeg.size() / 2));
    save("cut-short-progressive.jpg", progressive.left(progressive.size() * 2 / 3));
    save("cut-short.png", png.left(png.size() * 3 / 5));
    save("cut-short.bmp", bmp.left(bmp.size() - 7));

    save("huge.png", pngDeclaring(png, 100'000, 100'000));
    save("huge.jpg", jpegDeclaring(jpeg, 65'000, 65'000));
    save("huge-progressive.jpg", jpegDeclaring(progressive, 65'000, 65'000));
    QByteArray hugeBmp = bmp;
    qToLittleEndian<quint32>(0x7FFFFFFF, hugeBmp.data() + 18);
    qToLittleEndian<quint32>(0x80000000, hugeBmp.data() + 22); // top row first, the most rows
    save("huge.bmp", hugeBmp);
    save("huge-in-icon.ico", icoHolding(pngDeclaring(png, 60'000, 60'000)));
    save("png-in-icon.ico", icoHolding(png));
    save("text-chunks.png", pngWithText(png));
    // The formats only libvips takes in, and an SVG (the renderer's own reading of XML).
    save("small.heic", vipsEncoded(image, "heifsave_buffer"));
    save("small.avif",
         vipsEncoded(image, "heifsave_buffer", "compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1));
    save("small.jxl", vipsEncoded(image, "jxlsave_buffer"));
    save("small.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='24' height='16'><rect "
                      "width='12' height='16' fill='#c82828'/><circle cx='15' cy='8' r='6' "
                      "fill='#2828c8' fill-opacity='0.6'/></svg>");
    save("small.gif", vipsEncoded(image, "gifsave_buffer"));
    // What the SVG check reads before the renderer: a data: image, styles, a local reference.
    save("data-image.svg",
         "<svg xmlns='http://www.w3.org/2000/svg' width='24' height='16'><style>rect { fill: "
         "url(#g) }</style><linearGradient id='g'><stop offset='0' stop-color='red'/>"
         "</linearGradient><rect id='r' width='12' height='16'/><use href='#r' x='12'/>"
         "<image width='24' height='16' href='data:image/png;base64," +
             png.toBase64() + "'/></svg>");

    constexpr qint64 kLargestCopied = 4096;
    for (int i = 2; i < argc; ++i) {
        QFile file(QString::fromLocal8Bit(argv[i]));
        if (file.size() <= kLargestCopied && file.open(QIODevice::ReadOnly))
            save(QStringLiteral("given-") + QFileInfo(file).fileName(), file.readAll());
    }
    return failed == 0 ? 0 : 1;
}

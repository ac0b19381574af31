// Writes the crafted files of the intake's hostile-file table into the directory given: one
// file a class of what was seen to cost memory, time, or a file the user never gave. Each is
// small on disk (the largest, 7.8 MB, is a thousand compressed text chunks); what they ask of
// a decoder is what makes them. The arithmetic-coded JPEG is made from the one given, which Qt
// cannot write.
//   make-crafted DIRECTORY ARITHMETIC_JPEG
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QtEndian>
#include <cstdio>
#include <zlib.h>

namespace {

QByteArray encoded(const QImage& image, const char* format, bool progressive = false,
                   int quality = 90) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setProgressiveScanWrite(progressive);
    writer.setQuality(quality);
    return writer.write(image) ? bytes : QByteArray();
}

// A photograph's worth of detail for the JPEG decoder: gradients and noise.
QImage photo(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    quint32 state = 2024;
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            state = state * 1664525u + 1013904223u;
            const int n = int(state >> 28);
            line[x] = qRgb((x * 255 / size.width() + n) & 255, (y * 255 / size.height() + n) & 255,
                           ((x + y) * 2 + n) & 255);
        }
    }
    return image;
}

QByteArray chunk(const QByteArray& type, const QByteArray& data) {
    QByteArray bytes(4, '\0');
    qToBigEndian(quint32(data.size()), bytes.data());
    bytes += type + data;
    QByteArray crc(4, '\0');
    qToBigEndian(quint32(crc32(0, reinterpret_cast<const Bytef*>(bytes.constData() + 4),
                               uInt(bytes.size() - 4))),
                 crc.data());
    return bytes + crc;
}

QByteArray zlibStream(const QByteArray& data) {
    return qCompress(data, 9).mid(4); // qCompress puts the length before the zlib stream
}

QByteArray pngHeader(quint32 width, quint32 height, int depth, int colour, int interlace = 0) {
    QByteArray header(13, '\0');
    qToBigEndian(width, header.data());
    qToBigEndian(height, header.data() + 4);
    header[8] = char(depth);
    header[9] = char(colour);
    header[12] = char(interlace);
    return QByteArray("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", header);
}

// An 8x8 PNG with `count` compressed text chunks before its pixels, each inflating to 8 MB.
QByteArray pngWithText(int count, bool distinctKeywords) {
    const QByteArray text = zlibStream(QByteArray(8'000'000, 'a'));
    QByteArray png = pngHeader(8, 8, 8, 6);
    for (int i = 0; i < count; ++i) {
        const QByteArray keyword =
            distinctKeywords ? QByteArray("Comment") + QByteArray::number(i) : "Comment";
        png += chunk("zTXt", keyword + '\0' + '\0' + text);
    }
    QByteArray rows;
    for (int y = 0; y < 8; ++y)
        rows += '\0' + QByteArray(8 * 4, '\x60'); // no filter, then the pixels
    return png + chunk("IDAT", zlibStream(rows)) + chunk("IEND", {});
}

// A PNG of width x height, RGBA of `depth` bits a channel, every pixel zero: at 10000 x 10000
// and 16 bits, 800 MB of pixels in a file of less than a megabyte. Compressed as it is made.
QByteArray blankPng(quint32 width, quint32 height, int depth, int interlace) {
    const qint64 pixelBytes = depth / 2;
    z_stream stream{};
    deflateInit(&stream, 9);
    QByteArray compressed;
    // Rows of filter byte and pixels, as many as each pass has (one pass without interlace).
    struct Pass {
        qint64 x, y, dx, dy;
    };
    const QList<Pass> passes =
        interlace ? QList<Pass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
                  : QList<Pass>{{0, 0, 1, 1}};
    const QByteArray zeros(1 + qsizetype(width) * pixelBytes, '\0');
    QByteArray out(1 << 20, '\0');
    const auto feed = [&](qsizetype bytes, bool last) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.constData()));
        stream.avail_in = uInt(bytes);
        do {
            stream.next_out = reinterpret_cast<Bytef*>(out.data());
            stream.avail_out = uInt(out.size());
            deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            compressed.append(out.constData(), out.size() - qsizetype(stream.avail_out));
        } while (stream.avail_out == 0);
    };
    for (const Pass& pass : passes) {
        const qint64 columns = (width - pass.x + pass.dx - 1) / pass.dx;
        const qint64 rows = (height - pass.y + pass.dy - 1) / pass.dy;
        for (qint64 y = 0; columns > 0 && y < rows; ++y)
            feed(1 + columns * pixelBytes, false);
    }
    feed(0, true);
    deflateEnd(&stream);
    return pngHeader(width, height, depth, 6, interlace) + chunk("IDAT", compressed) +
           chunk("IEND", {});
}

// The JPEG with the size in its frame header replaced.
QByteArray jpegDeclaring(QByteArray jpeg, quint16 width, quint16 height) {
    for (qsizetype at = 2; at + 9 < jpeg.size();) {
        const auto marker = std::uint8_t(jpeg[at + 1]);
        if ((marker >= 0xC0 && marker <= 0xC3) || (marker >= 0xC9 && marker <= 0xCB)) {
            qToBigEndian(height, jpeg.data() + at + 5);
            qToBigEndian(width, jpeg.data() + at + 7);
            break;
        }
        at += 2 + qFromBigEndian<quint16>(jpeg.constData() + at + 2);
    }
    return jpeg;
}

// A progressive JPEG whose last scan, a refinement of the whole image, comes `count` times.
QByteArray withRepeatedScan(const QByteArray& progressive, int count) {
    const qsizetype last = progressive.lastIndexOf("\xFF\xDA");
    const qsizetype end = progressive.lastIndexOf("\xFF\xD9");
    const QByteArray scan = progressive.mid(last, end - last);
    return progressive.left(last) + scan.repeated(count) + "\xFF\xD9";
}

QByteArray svgWithImage(const QString& href) {
    return QStringLiteral("<svg xmlns='http://www.w3.org/2000/svg' "
                          "xmlns:xlink='http://www.w3.org/1999/xlink' width='64' height='64'>"
                          "<rect width='64' height='64' fill='white'/>"
                          "<image x='0' y='0' width='64' height='64' xlink:href='%1'/></svg>")
        .arg(href)
        .toUtf8();
}

// A PNG declaring width x height over one small chunk of pixels: what is inside a container.
QByteArray pngDeclaring(quint32 width, quint32 height) {
    return pngHeader(width, height, 8, 6) + chunk("IDAT", zlibStream(QByteArray(4096, '\0'))) +
           chunk("IEND", {});
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DIRECTORY ARITHMETIC_JPEG\n", argv[0]);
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
    QFile arithmetic(QString::fromLocal8Bit(argv[2]));
    if (!arithmetic.open(QIODevice::ReadOnly))
        return 1;

    // Memory from text chunks.
    save("text-40.png", pngWithText(40, false));
    save("text-100.png", pngWithText(100, false));
    save("text-1000-distinct.png", pngWithText(1000, true));
    // Time from JPEG scans.
    save("arithmetic-65500.jpg", jpegDeclaring(arithmetic.readAll(), 65500, 65500));
    const QByteArray progressive = encoded(photo({8, 8}), "jpeg", true);
    save("progressive-3000-scans.jpg", withRepeatedScan(progressive, 3000));
    save("huffman-2000-scans.jpg", withRepeatedScan(encoded(photo({48, 32}), "jpeg", true), 2000));
    // Files the user did not give. The FIFO is made beside them by the test.
    const QByteArray secret = encoded(photo({64, 64}), "png");
    save("secret.png", secret);
    save("image-stdin.svg", svgWithImage("/dev/stdin"));
    save("image-tty.svg", svgWithImage("file:///dev/tty"));
    save("image-fifo.svg", svgWithImage("fifo"));
    save("image-relative.svg", svgWithImage("secret.png"));
    save("image-absolute.svg", svgWithImage(dir.absoluteFilePath("secret.png")));
    save("use-other-file.svg", QByteArray("<svg xmlns='http://www.w3.org/2000/svg' width='64' "
                                          "height='64'><use href='secret.svg#shape'/></svg>"));
    // Sizes past the guard.
    const QByteArray large = pngDeclaring(12000, 12000);
    QByteArray icns("icns\0\0\0\0ic10\0\0\0\0", 16);
    qToBigEndian(quint32(8 + large.size()), icns.data() + 12);
    icns += large;
    qToBigEndian(quint32(icns.size()), icns.data() + 4);
    save("png-in-icns-144mp.icns", icns);
    QByteArray mhdr(28, '\0');
    qToBigEndian(quint32(12000), mhdr.data());
    qToBigEndian(quint32(12000), mhdr.data() + 4);
    save("mng-144mp.mng", QByteArray("\x8AMNG\r\n\x1A\n", 8) + chunk("MHDR", mhdr) + large.mid(8) +
                              chunk("MEND", {}));
    save("data-image-144mp.svg", svgWithImage(QStringLiteral("data:image/png;base64,") +
                                              QString::fromLatin1(large.toBase64())));
    save("rgba16-100mp.png", blankPng(10000, 10000, 16, 0));
    save("rgba16-100mp-interlaced.png", blankPng(10000, 10000, 16, 1));
    // Within the limits, but decoded whole before the first row comes out: a decode that
    // cannot be stopped between its tiles.
    save("rgba8-100mp-interlaced.png", blankPng(10000, 10000, 8, 1));
    // Wrong success: cut at 60 % and closed with an end marker.
    const QByteArray jpeg = encoded(photo({800, 600}), "jpeg");
    save("cut-60-closed.jpg", jpeg.left(jpeg.size() * 6 / 10) + "\xFF\xD9");
    // From the robustness work before: a text chunk declaring 1.7 GB in a PNG that stops, a
    // progressive JPEG declaring 65000 x 65000, a scan far too short for its frame.
    QByteArray bigText(4, '\0');
    qToBigEndian<quint32>(1'728'053'288, bigText.data());
    save("text-declaring-1.7gb.png",
         pngHeader(64, 48, 8, 6) + bigText + "zTXtComment" + QByteArray(200, 'x'));
    save("progressive-65000.jpg", jpegDeclaring(progressive, 65000, 65000));
    save("padded-30000x20000.jpg", jpegDeclaring(encoded(photo({16, 16}), "jpeg"), 30000, 20000));
    return failed == 0 ? 0 : 1;
}

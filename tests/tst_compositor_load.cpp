#include "Compositor.h"
#include "TestMain.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <sys/stat.h>

// Intake: decoding real files of every kind into the working bitmap, upright, in sRGB, bounded
// to the longest side; and refusing files that are not images.

namespace {

using Colours = std::array<QColor, 4>;

// Four solid quadrants: top-left, top-right, bottom-left, bottom-right.
QImage quadrants(QSize size, QImage::Format format, const Colours& colours) {
    QImage image(size, QImage::Format_ARGB32);
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    const int w = size.width(), h = size.height();
    painter.fillRect(0, 0, w / 2, h / 2, colours[0]);
    painter.fillRect(w / 2, 0, w - w / 2, h / 2, colours[1]);
    painter.fillRect(0, h / 2, w / 2, h - h / 2, colours[2]);
    painter.fillRect(w / 2, h / 2, w - w / 2, h - h / 2, colours[3]);
    painter.end();
    return image.convertToFormat(format);
}

// The same picture as an 8-bit palette image, translucent entries kept (Qt's own conversion
// would dither alpha down to on and off).
QImage paletted(const QImage& image) {
    QList<QRgb> table;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (!table.contains(image.pixel(x, y)))
                table.append(image.pixel(x, y));
        }
    }
    QImage indexed(image.size(), QImage::Format_Indexed8);
    indexed.setColorTable(table);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            indexed.setPixel(x, y, uint(table.indexOf(image.pixel(x, y))));
    }
    return indexed;
}

QByteArray encoded(const QImage& image, const char* format, int quality = -1,
                   bool progressive = false) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    writer.setProgressiveScanWrite(progressive);
    if (!writer.write(image))
        qFatal("cannot encode %s: %s", format, qPrintable(writer.errorString()));
    return bytes;
}

// An EXIF APP1 segment holding only the orientation tag, put right after the JPEG's SOI.
QByteArray withOrientation(const QByteArray& jpeg, int orientation) {
    QByteArray tiff("MM\0\x2A\0\0\0\x08", 8);   // big-endian TIFF header, IFD at offset 8
    tiff.append("\0\x01", 2);                   // one entry:
    tiff.append("\x01\x12\0\x03\0\0\0\x01", 8); // Orientation, SHORT, count 1,
    tiff.append(char(0)).append(char(orientation)).append("\0\0\0\0\0\0", 6); // value, no next IFD
    QByteArray segment("\xFF\xE1", 2);
    const int length = 2 + 6 + int(tiff.size());
    segment.append(char(length >> 8)).append(char(length & 0xFF));
    segment.append("Exif\0\0", 6).append(tiff);
    return jpeg.left(2) + segment + jpeg.mid(2);
}

quint32 crc32(const QByteArray& data) {
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : data) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

QByteArray pngChunk(const QByteArray& type, const QByteArray& data) {
    QByteArray length(4, 0), crc(4, 0);
    qToBigEndian(quint32(data.size()), length.data());
    qToBigEndian(crc32(type + data), crc.data());
    return length + type + data + crc;
}

// A well-formed PNG header declaring width x height RGBA, followed by one small image chunk.
QByteArray pngDeclaring(quint32 width, quint32 height) {
    QByteArray header(13, 0);
    qToBigEndian(width, header.data());
    qToBigEndian(height, header.data() + 4);
    header[8] = 8;                                                   // bits per channel
    header[9] = 6;                                                   // RGBA
    const QByteArray pixels = qCompress(QByteArray(4096, 0)).mid(4); // zlib stream
    return QByteArray("\x89PNG\r\n\x1A\n", 8) + pngChunk("IHDR", header) +
           pngChunk("IDAT", pixels) + pngChunk("IEND", {});
}

// A whole PNG of width x height, one bit of grey a pixel, all black: a few kilobytes on disk
// however large it declares itself, and every row really there.
QByteArray blankPng(quint32 width, quint32 height) {
    QByteArray header(13, 0);
    qToBigEndian(width, header.data());
    qToBigEndian(height, header.data() + 4);
    header[8] = 1;                                                       // bits per pixel, grey
    const QByteArray rows((1 + (width + 7) / 8) * qsizetype(height), 0); // filter byte, pixels
    return QByteArray("\x89PNG\r\n\x1A\n", 8) + pngChunk("IHDR", header) +
           pngChunk("IDAT", qCompress(rows, 9).mid(4)) + pngChunk("IEND", {});
}

// The JPEG with its frame header's size changed; the scans still hold a small picture.
QByteArray withDeclaredSize(QByteArray jpeg, QSize size) {
    for (qsizetype at = jpeg.indexOf('\xFF'); at >= 0; at = jpeg.indexOf('\xFF', at + 1)) {
        const int marker = quint8(jpeg[at + 1]);
        if (marker == 0xC0 || marker == 0xC2) {
            qToBigEndian(quint16(size.height()), jpeg.data() + at + 5);
            qToBigEndian(quint16(size.width()), jpeg.data() + at + 7);
            return jpeg;
        }
    }
    qFatal("no frame header");
}

// A baseline JPEG whose one interleaved scan is split into one scan for each component, as
// an encoder may store it. The scan data is not re-encoded: the picture decodes as noise,
// but the decoder holds the whole image, as for a progressive one.
QByteArray asScanPerComponent(const QByteArray& jpeg) {
    const qsizetype sos = jpeg.indexOf("\xFF\xDA");
    const qsizetype eoi = jpeg.lastIndexOf("\xFF\xD9");
    const QByteArray data = jpeg.mid(sos + 2 + 12, eoi - sos - 2 - 12);
    QByteArray out = jpeg.left(sos);
    for (char component = 1; component <= 3; ++component) {
        out.append("\xFF\xDA\x00\x08\x01", 5).append(component);
        out.append(component == 1 ? "\x00" : "\x11", 1).append("\x00\x3F\x00", 3);
        out.append(data);
    }
    return out.append("\xFF\xD9");
}

// A GIF whose logical screen is `screen`, with one 1x1 frame in its corner.
QByteArray gifOnScreen(QSize screen) {
    QByteArray gif("GIF89a", 6);
    gif.append(char(screen.width() & 0xFF)).append(char(screen.width() >> 8));
    gif.append(char(screen.height() & 0xFF)).append(char(screen.height() >> 8));
    gif.append("\x80\x00\x00\x00\x00\x00\xFF\xFF\xFF", 9); // two colours
    gif.append(",\0\0\0\0\x01\0\x01\0\0", 10);             // the frame, no own colours
    return gif.append("\x02\x02\x44\x01\x00;", 6);         // its pixel, the trailer
}

// An icon file whose one directory entry says 16x16 and points at `image`.
QByteArray icoHolding(const QByteArray& image) {
    QByteArray ico("\0\0\x01\0\x01\0", 6);
    ico.append("\x10\x10\0\0\x01\0\x20\0", 8);
    QByteArray sizeAndOffset(8, 0);
    qToLittleEndian(quint32(image.size()), sizeAndOffset.data());
    qToLittleEndian(quint32(6 + 16), sizeAndOffset.data() + 4);
    return ico + sizeAndOffset + image;
}

// The 38 bytes of a BMP's headers: 32 bits a pixel, uncompressed, no pixels after them.
QByteArray bmpHeaderDeclaring(qint32 width, qint32 height) {
    QByteArray bmp(38, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    qToLittleEndian(quint32(54), bmp.data() + 10); // where the pixels would start
    qToLittleEndian(quint32(40), bmp.data() + 14); // the info header
    qToLittleEndian(width, bmp.data() + 18);
    qToLittleEndian(height, bmp.data() + 22);
    qToLittleEndian(quint16(1), bmp.data() + 26); // planes
    qToLittleEndian(quint16(32), bmp.data() + 28);
    return bmp;
}

QByteArray fixtureBytes(const QString& name) {
    QFile file(TestSupport::fixture(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return file.readAll();
}

QColor sampleAt(const QImage& image, double fx, double fy) {
    return image.pixelColor(int(fx * image.width()), int(fy * image.height()));
}

bool near(const QColor& a, const QColor& b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance &&
           std::abs(a.alpha() - b.alpha()) <= tolerance;
}

QString describe(const QColor& c) {
    return QStringLiteral("(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alpha());
}

void verifyWorkingBitmap(const QImage& image) {
    QCOMPARE(image.format(), QImage::Format_RGBA8888);
    QCOMPARE(image.colorSpace(), QColorSpace(QColorSpace::SRgb));
}

const Colours kOpaque = {QColor(255, 0, 0), QColor(0, 255, 0), QColor(0, 0, 255),
                         QColor(255, 255, 255)};
const Colours kWithAlpha = {QColor(255, 0, 0), QColor(0, 255, 0), QColor(0, 0, 255),
                            QColor(255, 255, 255, 128)};
const Colours kGreys = {QColor(0, 0, 0), QColor(255, 255, 255), QColor(64, 64, 64),
                        QColor(192, 192, 192)};

} // namespace

Q_DECLARE_METATYPE(Colours)
Q_DECLARE_METATYPE(Compositor::LoadFailure::Kind)

class CompositorLoadTest : public QObject {
    Q_OBJECT

private slots:
    void normalizeBounds_data();
    void normalizeBounds();
    void downscaleKeepsEdgeColour();
    void loadsEveryKind_data();
    void loadsEveryKind();
    void loadsCmykJpeg();
    void appliesOrientation_data();
    void appliesOrientation();
    void convertsToSrgb_data();
    void convertsToSrgb();
    void refusesBadFiles_data();
    void refusesBadFiles();
    void aGifScreenIsNotItsFrame();
    void svgReachesNothingOutside_data();
    void svgReachesNothingOutside();

private:
    QString write(const QString& name, const QByteArray& bytes);
    // The PNG written again by libvips's own program as `name` ("photo.heic[lossless]").
    QString viaVips(const QString& name, const QByteArray& png);
    QTemporaryDir dir_;
};

QString CompositorLoadTest::write(const QString& name, const QByteArray& bytes) {
    const QString path = dir_.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

QString CompositorLoadTest::viaVips(const QString& name, const QByteArray& png) {
    const QString source = write(name.section(u'.', 0, 0) + QStringLiteral("-source.png"), png);
    const QString path = dir_.filePath(name.section(u'[', 0, 0));
    QProcess vips;
    vips.start(QStringLiteral("vips"), {QStringLiteral("copy"), source, dir_.filePath(name)});
    if (!vips.waitForFinished(60000) || vips.exitCode() != 0 || !QFileInfo(path).size())
        qFatal("vips could not write %s: %s", qPrintable(name),
               vips.readAllStandardError().constData());
    return path;
}

void CompositorLoadTest::normalizeBounds_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QSize>("expected");
    QTest::newRow("landscape") << QSize(4000, 3000) << QSize(2560, 1920);
    QTest::newRow("portrait") << QSize(3000, 5000) << QSize(1536, 2560);
    QTest::newRow("square") << QSize(3000, 3000) << QSize(2560, 2560);
    QTest::newRow("one pixel over") << QSize(2561, 1000) << QSize(2560, 1000);
    QTest::newRow("exactly the bound") << QSize(2560, 1000) << QSize(2560, 1000);
    QTest::newRow("small, never enlarged") << QSize(300, 200) << QSize(300, 200);
    QTest::newRow("a sliver keeps a pixel") << QSize(6000, 2) << QSize(2560, 1);
}

void CompositorLoadTest::normalizeBounds() {
    QFETCH(QSize, size);
    QFETCH(QSize, expected);
    const auto result =
        Compositor::normalize(quadrants(size, QImage::Format_RGB32, kOpaque), Compositor::kMaxSide);
    QVERIFY(result);
    QCOMPARE(result->size(), expected);
    verifyWorkingBitmap(*result);
    if (expected.height() > 1) {
        QCOMPARE(sampleAt(*result, 0.25, 0.25), kOpaque[0]);
        QCOMPARE(sampleAt(*result, 0.75, 0.75), kOpaque[3]);
    }
    if (size == expected) {
        // An opaque decode handed over at its working size is relabelled, not copied.
        QImage decoded = quadrants(size, QImage::Format_RGBX8888, kOpaque);
        const uchar* pixels = decoded.constBits();
        const auto relabelled = Compositor::normalize(std::move(decoded), Compositor::kMaxSide);
        QVERIFY(relabelled);
        verifyWorkingBitmap(*relabelled);
        QCOMPARE(relabelled->constBits(), pixels);
        QCOMPARE(sampleAt(*relabelled, 0.75, 0.75), kOpaque[3]);
    }
}

void CompositorLoadTest::downscaleKeepsEdgeColour() {
    // Opaque red columns between fully transparent black ones: averaged two to one, each pixel
    // is half-covered red, not the dark red that averaging straight colour would give.
    QImage stripes(5120, 4, QImage::Format_ARGB32);
    for (int y = 0; y < stripes.height(); ++y) {
        for (int x = 0; x < stripes.width(); ++x)
            stripes.setPixelColor(x, y, x % 2 ? QColor(0, 0, 0, 0) : QColor(255, 0, 0));
    }
    const auto result = Compositor::normalize(stripes, Compositor::kMaxSide);
    QVERIFY(result);
    QCOMPARE(result->size(), QSize(2560, 2));
    for (int x = 0; x < result->width(); x += 97) {
        const QColor c = result->pixelColor(x, 1);
        QVERIFY2(near(c, QColor(255, 0, 0, 128), 1), qPrintable(describe(c)));
    }
}

void CompositorLoadTest::loadsEveryKind_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<Colours>("expected");
    QTest::addColumn<int>("tolerance");

    const QSize size(64, 48);
    const QImage rgba = quadrants(size, QImage::Format_ARGB32, kWithAlpha);
    const QImage opaque = quadrants(size, QImage::Format_RGB32, kOpaque);
    const QImage grey = quadrants(size, QImage::Format_Grayscale8, kGreys);
    const QByteArray jpeg = encoded(opaque, "jpeg", 95);

    QTest::newRow("PNG") << write("rgba.png", encoded(rgba, "png")) << size << kWithAlpha << 1;
    QTest::newRow("PNG, 16 bits a channel")
        << write("rgba64.png", encoded(rgba.convertToFormat(QImage::Format_RGBA64), "png")) << size
        << kWithAlpha << 1;
    QTest::newRow("PNG, grey") << write("grey.png", encoded(grey, "png")) << size << kGreys << 0;
    QTest::newRow("PNG, grey 16 bits")
        << write("grey16.png", encoded(grey.convertToFormat(QImage::Format_Grayscale16), "png"))
        << size << kGreys << 1;
    QTest::newRow("PNG, palette with transparency")
        << write("palette.png", encoded(paletted(rgba), "png")) << size << kWithAlpha << 1;
    QTest::newRow("PNG, grey and alpha (fixture)")
        << TestSupport::fixture("grey-alpha.png") << QSize(16, 16)
        << Colours{QColor(0, 0, 0), QColor(255, 255, 255), QColor(0, 0, 0, 0),
                   QColor(128, 128, 128, 128)}
        << 1;
    QTest::newRow("JPEG") << write("photo.jpg", jpeg) << size << kOpaque << 12;
    QTest::newRow("JPEG, progressive")
        << write("progressive.jpg", encoded(opaque, "jpeg", 95, true)) << size << kOpaque << 12;
    QTest::newRow("JPEG named .png") << write("photo.png", jpeg) << size << kOpaque << 12;
    QTest::newRow("JPEG with data after its end")
        << write("trailer.jpg", jpeg + QByteArray(3000, '\x5A')) << size << kOpaque << 12;
    QTest::newRow("WebP") << write("lossless.webp", encoded(rgba, "webp", 100)) << size
                          << kWithAlpha << 1;
    QTest::newRow("TIFF") << write("rgba.tif", encoded(rgba, "tiff")) << size << kWithAlpha << 1;
    QTest::newRow("BMP") << write("opaque.bmp", encoded(opaque, "bmp")) << size << kOpaque << 0;
    // What Qt does not read at all; libvips's program writes them.
    const QByteArray png = encoded(rgba, "png");
    QTest::newRow("HEIC") << viaVips("rgba.heic[Q=95]", png) << size << kWithAlpha << 12;
    QTest::newRow("AVIF") << viaVips("rgba.avif[Q=95]", png) << size << kWithAlpha << 12;
    QTest::newRow("JPEG XL") << viaVips("rgba.jxl[lossless]", png) << size << kWithAlpha << 1;
    QTest::newRow("SVG")
        << write("quadrants.svg",
                 QStringLiteral("<svg xmlns='http://www.w3.org/2000/svg' width='64' height='48'>"
                                "<rect width='32' height='24' fill='%1' fill-opacity='%2'/>"
                                "<rect x='32' width='32' height='24' fill='%3' fill-opacity='%4'/>"
                                "<rect y='24' width='32' height='24' fill='%5' fill-opacity='%6'/>"
                                "<rect x='32' y='24' width='32' height='24' fill='%7' "
                                "fill-opacity='%8'/></svg>")
                     .arg(kWithAlpha[0].name(), QString::number(kWithAlpha[0].alphaF()),
                          kWithAlpha[1].name(), QString::number(kWithAlpha[1].alphaF()),
                          kWithAlpha[2].name(), QString::number(kWithAlpha[2].alphaF()),
                          kWithAlpha[3].name(), QString::number(kWithAlpha[3].alphaF()))
                     .toUtf8())
        << size << kWithAlpha << 2;
    QTest::newRow("GIF, first of two frames (fixture)")
        << TestSupport::fixture("two-frames.gif") << QSize(16, 16) << kOpaque << 0;
    // Its first frame takes bytes 64 to 121, the second 129 to 162.
    QTest::newRow("GIF cut in its second frame")
        << write("second-cut.gif", fixtureBytes("two-frames.gif").left(140)) << QSize(16, 16)
        << kOpaque << 0;

    // Bounded on the way in: a JPEG the decoder reduces to half first, and a PNG it cannot.
    QTest::newRow("JPEG 6000x4000")
        << write("large.jpg",
                 encoded(quadrants({6000, 4000}, QImage::Format_RGB32, kOpaque), "jpeg", 90))
        << QSize(2560, 1707) << kOpaque << 12;
    QTest::newRow("PNG 3000x5000")
        << write("large.png",
                 encoded(quadrants({3000, 5000}, QImage::Format_ARGB32, kWithAlpha), "png"))
        << QSize(1536, 2560) << kWithAlpha << 1;
}

void CompositorLoadTest::loadsEveryKind() {
    QFETCH(QString, path);
    QFETCH(QSize, size);
    QFETCH(Colours, expected);
    QFETCH(int, tolerance);

    const auto image = Compositor::load(path, Compositor::kMaxSide);
    QVERIFY(image);
    QCOMPARE(image->size(), size);
    verifyWorkingBitmap(*image);
    const double points[4][2] = {{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}};
    for (int i = 0; i < 4; ++i) {
        const QColor got = sampleAt(*image, points[i][0], points[i][1]);
        QVERIFY2(near(got, expected[i], tolerance),
                 qPrintable(QStringLiteral("quadrant %1 is %2").arg(i).arg(describe(got))));
    }
}

void CompositorLoadTest::loadsCmykJpeg() {
    // Red, green, blue and white quadrants stored as CMYK (fixture). The decoder converts
    // without the profile, so colours are near rather than exact; an inverted or swapped
    // channel would still show.
    const auto image = Compositor::load(TestSupport::fixture("cmyk.jpg"), Compositor::kMaxSide);
    QVERIFY(image);
    QCOMPARE(image->size(), QSize(16, 16));
    verifyWorkingBitmap(*image);
    const auto dominant = [](const QColor& c) {
        const int v[3] = {c.red(), c.green(), c.blue()};
        return int(std::max_element(v, v + 3) - v);
    };
    QCOMPARE(dominant(sampleAt(*image, 0.25, 0.25)), 0);
    QCOMPARE(dominant(sampleAt(*image, 0.75, 0.25)), 1);
    QCOMPARE(dominant(sampleAt(*image, 0.25, 0.75)), 2);
    QVERIFY(near(sampleAt(*image, 0.75, 0.75), Qt::white, 8));
}

void CompositorLoadTest::appliesOrientation_data() {
    // What the tag says of the stored pixels: stored (x, y) shows upright (a, b), where
    // (a, b) is (y, x) when transposed, and a or b count from the far side when flipped.
    QTest::addColumn<int>("orientation");
    QTest::addColumn<bool>("transposed");
    QTest::addColumn<bool>("flipX");
    QTest::addColumn<bool>("flipY");
    QTest::newRow("1, as stored") << 1 << false << false << false;
    QTest::newRow("2, mirrored") << 2 << false << true << false;
    QTest::newRow("3, half a turn") << 3 << false << true << true;
    QTest::newRow("4, upside down") << 4 << false << false << true;
    QTest::newRow("5, transposed") << 5 << true << false << false;
    QTest::newRow("6, a quarter turn clockwise") << 6 << true << true << false;
    QTest::newRow("7, transverse") << 7 << true << true << true;
    QTest::newRow("8, a quarter turn anticlockwise") << 8 << true << false << true;
}

void CompositorLoadTest::appliesOrientation() {
    QFETCH(int, orientation);
    QFETCH(bool, transposed);
    QFETCH(bool, flipX);
    QFETCH(bool, flipY);
    // Upright: 64x32, a red block in the top-left corner and a green one in the top-right.
    const int w = 64, h = 32;
    const auto upright = [&](int x, int y) {
        if (y < 16 && x < 16)
            return QColor(255, 0, 0);
        if (y < 16 && x >= w - 16)
            return QColor(0, 255, 0);
        return QColor(255, 255, 255);
    };
    QImage stored(transposed ? h : w, transposed ? w : h, QImage::Format_RGB32);
    for (int y = 0; y < stored.height(); ++y) {
        for (int x = 0; x < stored.width(); ++x) {
            const int a = transposed ? y : x, b = transposed ? x : y;
            stored.setPixelColor(x, y, upright(flipX ? w - 1 - a : a, flipY ? h - 1 - b : b));
        }
    }
    const QString path = write(QStringLiteral("orientation-%1.jpg").arg(orientation),
                               withOrientation(encoded(stored, "jpeg", 95), orientation));

    const auto image = Compositor::load(path, Compositor::kMaxSide);
    QVERIFY(image);
    QCOMPARE(image->size(), QSize(w, h));
    const QPoint probes[] = {{8, 8}, {w - 8, 8}, {8, h - 8}, {w - 8, h - 8}};
    for (const QPoint& p : probes) {
        const QColor got = image->pixelColor(p);
        QVERIFY2(
            near(got, upright(p.x(), p.y()), 12),
            qPrintable(QStringLiteral("(%1, %2) is %3").arg(p.x()).arg(p.y()).arg(describe(got))));
    }
}

void CompositorLoadTest::convertsToSrgb_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("tolerance");
    QTest::newRow("in memory") << QString() << 2;
    QTest::newRow("PNG with a profile") << QStringLiteral("png") << 2;
    QTest::newRow("JPEG with a profile") << QStringLiteral("jpeg") << 4;
}

void CompositorLoadTest::convertsToSrgb() {
    QFETCH(QString, format);
    QFETCH(int, tolerance);
    // Two Display P3 colours inside the sRGB gamut, and their sRGB values from the published
    // primaries (D65 white, sRGB transfer curve on both), worked out apart from Qt.
    QImage p3 = quadrants(
        {64, 32}, QImage::Format_RGB32,
        {QColor(200, 60, 40), QColor(90, 100, 220), QColor(200, 60, 40), QColor(90, 100, 220)});
    p3.setColorSpace(QColorSpace::DisplayP3);
    const QColor left(217, 42, 23), right(88, 100, 228);

    std::optional<QImage> image;
    if (format.isEmpty()) {
        image = Compositor::normalize(p3, Compositor::kMaxSide);
    } else {
        const QByteArray bytes = encoded(p3, qPrintable(format), 95);
        image =
            Compositor::load(write(QStringLiteral("p3.") + format, bytes), Compositor::kMaxSide);
    }
    QVERIFY(image);
    verifyWorkingBitmap(*image);
    QVERIFY2(near(sampleAt(*image, 0.25, 0.5), left, tolerance),
             qPrintable(describe(sampleAt(*image, 0.25, 0.5))));
    QVERIFY2(near(sampleAt(*image, 0.75, 0.5), right, tolerance),
             qPrintable(describe(sampleAt(*image, 0.75, 0.5))));
}

void CompositorLoadTest::refusesBadFiles_data() {
    using Failure = Compositor::LoadFailure;
    QTest::addColumn<QString>("path");
    QTest::addColumn<Failure::Kind>("reason");
    QTest::addColumn<QSize>("declared"); // when too large
    const QByteArray png = encoded(quadrants({64, 48}, QImage::Format_ARGB32, kWithAlpha), "png");
    // Noise, so that most of the file is the compressed picture rather than its tables.
    QImage noise(256, 192, QImage::Format_RGB32);
    quint32 state = 12345;
    for (int y = 0; y < noise.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(noise.scanLine(y));
        for (int x = 0; x < noise.width(); ++x)
            line[x] = (state = state * 1664525u + 1013904223u) | 0xFF000000u;
    }
    const QByteArray jpeg = encoded(noise, "jpeg", 90);
    const auto row = [](const char* name, const QString& path, Failure::Kind reason,
                        QSize declared = {}) { QTest::newRow(name) << path << reason << declared; };
    row("zero bytes", write("empty.png", {}), Failure::notAnImage);
    row("truncated PNG", write("cut.png", png.left(png.size() * 2 / 3)), Failure::truncated);
    // libpng would allocate the 1.7 GB the text chunk declares before finding the file short.
    QByteArray bigText(4, '\0');
    qToBigEndian<quint32>(1'728'053'288, bigText.data());
    bigText += QByteArray("zTXtComment\0\0", 13) + QByteArray(200, 'x');
    row("PNG text chunk declaring 1.7 GB", write("text.png", png.left(33) + bigText),
        Failure::truncated);
    row("truncated JPEG", write("cut.jpg", jpeg.left(jpeg.size() * 2 / 3)), Failure::truncated);
    row("JPEG cut in its header", write("header.jpg", jpeg.left(40)), Failure::truncated);
    row("GIF cut in its first frame",
        write("first-cut.gif", fixtureBytes("two-frames.gif").left(100)), Failure::truncated);
    const QByteArray bmp = encoded(quadrants({64, 48}, QImage::Format_RGB32, kOpaque), "bmp");
    row("truncated BMP", write("cut.bmp", bmp.left(bmp.size() * 2 / 3)), Failure::truncated);
    row("BMP header declaring 2147483647x2147483647",
        write("wide.bmp", bmpHeaderDeclaring(2147483647, 2147483647)), Failure::truncated);
    row("text named .png", write("notes.png", "Not an image at all.\n"), Failure::notAnImage);
    row("PNG declaring 100000x100000", write("huge.png", pngDeclaring(100000, 100000)),
        Failure::tooLarge, {100000, 100000});
    row("SVG declaring 100000x100000",
        write("huge.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='100000' "
                          "height='100000'><rect width='10' height='10'/></svg>"),
        Failure::tooLarge, {100000, 100000});

    // The decoder holds every coefficient of a progressive or multi-scan JPEG at its stored
    // size, however small the picture it is asked for.
    const QImage small = quadrants({16, 16}, QImage::Format_RGB32, kOpaque);
    const QByteArray progressive = encoded(small, "jpeg", 90, true);
    row("progressive JPEG declaring 12000x10000",
        write("progressive-large.jpg", withDeclaredSize(progressive, {12000, 10000})),
        Failure::tooLarge, {12000, 10000});
    row("progressive JPEG declaring 65000x65000",
        write("progressive-huge.jpg", withDeclaredSize(progressive, {65000, 65000})),
        Failure::tooLarge, {65000, 65000});
    // Scans far too short for the frame: the decoder would pad a huge picture with grey.
    row("JPEG declaring 30000x20000 over a 16x16 picture's scan",
        write("padded.jpg", withDeclaredSize(encoded(small, "jpeg", 90), {30000, 20000})),
        Failure::truncated);
    row("JPEG in a scan per component declaring 11000x10000",
        write("scans-large.jpg",
              withDeclaredSize(asScanPerComponent(encoded(small, "jpeg", 90)), {11000, 10000})),
        Failure::tooLarge, {11000, 10000});
    // Formats libvips or Qt's plugins read, not among those taken in.
    row("PPM", write("small.ppm", encoded(small, "ppm")), Failure::notAnImage);
    row("XPM", write("small.xpm", encoded(small, "xpm")), Failure::notAnImage);
    // Icons are not among the formats taken in, however they declare themselves.
    row("ICO of 16x16 holding a 12000x12000 PNG",
        write("large.ico", icoHolding(blankPng(12000, 12000))), Failure::notAnImage);
    // A directory size of 0 stands for 256; Qt's decoder took the bitmap header's instead.
    const QByteArray bitmapEntry = bmpHeaderDeclaring(30000, 60000).mid(14) + QByteArray(64, 0);
    QByteArray wideIcon = icoHolding(bitmapEntry);
    wideIcon[6] = wideIcon[7] = 0;
    row("ICO whose bitmap is 30000x30000", write("wide.ico", wideIcon), Failure::notAnImage);

    row("missing", dir_.filePath("missing.png"), Failure::missingFile);
    row("directory", dir_.path(), Failure::directory);
    // Nothing writes to it: opening it for reading would wait for ever.
    const QString fifo = dir_.filePath("pipe.png");
    if (mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0)
        qFatal("cannot make a FIFO");
    row("named pipe", fifo, Failure::notAFile);
    row("device", QStringLiteral("/dev/zero"), Failure::notAFile);
}

void CompositorLoadTest::refusesBadFiles() {
    QFETCH(QString, path);
    QFETCH(Compositor::LoadFailure::Kind, reason);
    QFETCH(QSize, declared);
    QVERIFY(!Compositor::load(path, Compositor::kMaxSide));
    const Compositor::Loaded loaded = Compositor::loadWithReason(path, Compositor::kMaxSide);
    QVERIFY(!loaded.image);
    QCOMPARE(loaded.failure.kind, reason);
    QCOMPARE(loaded.failure.declared, declared);
    if (QFileInfo(path).isFile()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(Compositor::loadDataWithReason(file.readAll(), Compositor::kMaxSide).failure.kind,
                 reason);
    }
}

// The logical screen a GIF declares is not what is allocated: one pixel on a 10240x10240
// screen is that pixel, not 105 megapixels of nothing.
void CompositorLoadTest::aGifScreenIsNotItsFrame() {
    const auto image =
        Compositor::load(write("screen.gif", gifOnScreen({10240, 10240})), Compositor::kMaxSide);
    QVERIFY(image);
    QCOMPARE(image->size(), QSize(1, 1));
    verifyWorkingBitmap(*image);
}

// An SVG is drawn from itself alone: what it names outside (a file, a device, a URL, a style
// sheet, an entity) refuses it whole; data: images are drawn within the limits that hold for
// files. The centre pixel tells what was drawn there.
void CompositorLoadTest::svgReachesNothingOutside_data() {
    using Failure = Compositor::LoadFailure;
    QTest::addColumn<QByteArray>("svg");
    QTest::addColumn<int>("kind"); // -1: drawn
    QTest::addColumn<QColor>("centre");
    const QColor red(255, 0, 0), blue(0, 0, 255);
    const auto svg = [](const QByteArray& body, const QByteArray& prologue = {}) {
        return prologue +
               "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' "
               "width='40' height='40'><rect width='40' height='40' fill='white'/>" +
               body + "</svg>";
    };
    const auto data = [](const QByteArray& type, const QByteArray& bytes) {
        return "data:" + type + ";base64," + bytes.toBase64();
    };
    const auto image = [](const QByteArray& href) {
        return "<image width='40' height='40' xlink:href='" + href + "'/>";
    };
    QImage solid(4, 4, QImage::Format_RGB32);
    solid.fill(red);
    const QByteArray png = encoded(solid, "png");
    const auto drawn = [](const char* name, const QByteArray& svg, QColor centre) {
        QTest::newRow(name) << svg << -1 << centre;
    };
    const auto refused = [](const char* name, const QByteArray& svg, Failure::Kind kind) {
        QTest::newRow(name) << svg << int(kind) << QColor();
    };
    drawn("<image> of a data: PNG", svg(image(data("image/png", png))), red);
    drawn("<image> of a data: JPEG", svg(image(data("image/jpeg", encoded(solid, "jpeg", 95)))),
          red);
    drawn("<use> of a shape of its own",
          svg("<defs><rect id='r' width='40' height='40' fill='blue'/></defs><use href='#r'/>"),
          blue);
    drawn("a gradient of its own",
          svg("<linearGradient id='g'><stop offset='0' stop-color='blue'/><stop offset='1' "
              "stop-color='blue'/></linearGradient><rect width='40' height='40' fill='url(#g)'/>"),
          blue);
    drawn("a link, followed only by a person",
          svg("<a href='https://example.com/'><rect width='40' height='40' fill='blue'/></a>"),
          blue);
    drawn("an internal entity",
          svg("&box;", "<!DOCTYPE svg [<!ENTITY box \"<rect width='40' "
                       "height='40' fill='blue'/>\">]>"),
          blue);

    refused("<image> of a web address", svg(image("https://example.com/a.png")), Failure::outside);
    refused("<image> of a file: URL", svg(image("file:///etc/hostname")), Failure::outside);
    refused("<use> of another file's shape", svg("<use href='shapes.svg#r'/>"), Failure::outside);
    refused("a fill from another file", svg("<rect width='9' height='9' fill='url(g.svg#g)'/>"),
            Failure::outside);
    refused("a style attribute's url()",
            svg("<rect width='9' height='9' style=\"fill: url('/tmp/g.svg#g')\"/>"),
            Failure::outside);
    refused("a style sheet's url()",
            svg("<style>rect { fill: url(g.svg#g) }</style><rect width='9' height='9'/>"),
            Failure::outside);
    refused("a style sheet's @import", svg("<style>@import 'other.css';</style>"),
            Failure::outside);
    refused("an <feImage> of a file",
            svg("<filter id='f'><feImage href='secret.png'/></filter><rect width='9' "
                "height='9' filter='url(#f)'/>"),
            Failure::outside);
    refused("an XInclude",
            svg("<xi:include xmlns:xi='http://www.w3.org/2001/XInclude' href='/etc/hostname' "
                "parse='text'/>"),
            Failure::outside);
    refused("an external entity",
            svg("<text y='20'>&secret;</text>",
                "<!DOCTYPE svg [<!ENTITY secret SYSTEM 'file:///etc/hostname'>]>"),
            Failure::outside);
    refused("an internal entity naming a file",
            svg("&img;", "<!DOCTYPE svg [<!ENTITY img \"<image width='9' height='9' "
                         "href='secret.png'/>\">]>"),
            Failure::outside);
    refused("a style sheet processing instruction",
            "<?xml-stylesheet href='other.css' type='text/css'?>" + svg({}), Failure::outside);
    refused("a data: image of a format not taken",
            svg(image(data("image/bmp", encoded(solid, "bmp")))), Failure::outside);
    refused("a data: SVG", svg(image(data("image/svg+xml", svg({})))), Failure::outside);
    refused("a data: PNG with compressed text",
            svg(image(data("image/png",
                           png.left(33) + pngChunk("zTXt", "Comment\0\0" + qCompress("x").mid(4)) +
                               png.mid(33)))),
            Failure::outside);
    refused("a data: PNG past the pixel limit",
            svg(image(data("image/png", pngDeclaring(12000, 12000)))), Failure::tooLarge);
    refused("data: PNGs past the pixel limit together",
            svg(image(data("image/png", pngDeclaring(8000, 8000))) +
                image(data("image/png", pngDeclaring(8000, 8000)))),
            Failure::tooLarge);
    refused("a data: URL that does not decode", svg(image("data:image/png;base64,%%%")),
            Failure::outside);
    refused("not well-formed", svg("<rect>"), Failure::notAnImage);
}

void CompositorLoadTest::svgReachesNothingOutside() {
    QFETCH(QByteArray, svg);
    QFETCH(int, kind);
    QFETCH(QColor, centre);
    const Compositor::Loaded loaded = Compositor::loadDataWithReason(svg, Compositor::kMaxSide);
    if (kind >= 0) {
        QVERIFY(!loaded.image);
        QCOMPARE(int(loaded.failure.kind), kind);
        return;
    }
    QVERIFY(loaded.image);
    QCOMPARE(loaded.image->size(), QSize(40, 40));
    // A JPEG's colour may be a step off.
    const QColor got = loaded.image->pixelColor(20, 20);
    QVERIFY2(std::abs(got.red() - centre.red()) <= 2 &&
                 std::abs(got.green() - centre.green()) <= 2 &&
                 std::abs(got.blue() - centre.blue()) <= 2 && got.alpha() == 255,
             qPrintable(got.name(QColor::HexArgb)));
}

PARVEL_TEST_MAIN(CompositorLoadTest)
#include "tst_compositor_load.moc"

// The end-to-end tests' helper, run on the test's own X display or beside its Wayland one.
//   parvel-e2e-helper copy-button
//       Where "Copy PNG" sits in a panel that shows a result, as "X FROM_BOTTOM": its centre's
//       distance from the panel's left edge and from its bottom edge. Laid out by the same
//       widgets with the same style and fonts as the app under test; measured from the bottom
//       because the rows above it (the subject row) depend on the photograph.
//   parvel-e2e-helper save-button | quit-button
//       The same for "Save PNG\u2026", or for "Quit" in the footer.
//   parvel-e2e-helper choose-button
//       Where "Choose File\u2026" sits in the panel's drop zone, as "X FROM_TOP HEIGHT", HEIGHT
//       being the whole panel's: laid out with the desktop's own screenshot tool, whose absence
//       adds a hint to the drop zone, as in the app.
//   parvel-e2e-helper tray
//       Passes when the display has a system tray that takes icons.
//   parvel-e2e-helper png IN OUT [WIDTHxHEIGHT]
//       Re-encodes an image as PNG, for the clipboard, scaled to that size when one is given.
//   parvel-e2e-helper paste-cases WORKDIR
//       Puts crafted images on the real X11 clipboard with xclip, one at a time, pastes each
//       into a model and checks what it made of it: the bytes go through our guarded decoder,
//       not through the clipboard's own image conversion.
//   parvel-e2e-helper check CUTOUT PHOTO X Y
//       Passes when CUTOUT is a cutout of PHOTO: the same size, transparent corners, opaque at
//       the subject point (X, Y), and wherever it is opaque it is the photograph.
//   parvel-e2e-helper pointer
//       Gives the seat of the compositor at $WAYLAND_DISPLAY a pointer until ended (see
//       VirtualPointer.h). Only when built with wayland-client.
#include "ContentView.h"
#include "DesktopScreenshotTool.h"
#include "DropZone.h"
#include "EditorView.h"
#include "PlainButton.h"
#include "ScriptedServices.h"
#ifdef PARVEL_E2E_WAYLAND
#include "VirtualPointer.h"
#endif

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <cstdio>

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "parvel-e2e-helper: %s\n", what);
    return 1;
}

// Prints where `which` sits in a panel that shows a result, as copyButton() describes.
int buttonPlace(const char* which) {
    auto segmenter = std::make_shared<ScriptedSegmenter>();
    ParvelModel model(ParvelModel::Services{segmenter,
                                            std::make_shared<ScriptedDialogs>(),
                                            std::make_shared<ScriptedScreenshotTool>(),
                                            {}});
    ContentView view(model);
    model.start(TestSupport::picture(QSize(200, 150), {QRect(50, 40, 100, 70)}));
    if (!TestSupport::waitUntilIdle(model) || !model.result())
        return fail("no result to lay the panel out with");
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    view.adjustSize();
    QCoreApplication::processEvents();
    const QWidget& button =
        qstrcmp(which, "copy") == 0   ? static_cast<const QWidget&>(view.editor().copyButton())
        : qstrcmp(which, "save") == 0 ? static_cast<const QWidget&>(view.editor().saveButton())
                                      : view.quitButton();
    const QPoint centre = button.mapTo(&view, button.rect().center());
    std::printf("%d %d\n", centre.x(), view.height() - centre.y());
    return 0;
}

int chooseButtonPlace() {
    ParvelModel model(ParvelModel::Services{std::make_shared<ScriptedSegmenter>(),
                                            std::make_shared<ScriptedDialogs>(),
                                            std::make_shared<DesktopScreenshotTool>(),
                                            {}});
    ContentView view(model);
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    view.adjustSize();
    QCoreApplication::processEvents();
    const QWidget& button = view.dropZone().chooseButton();
    const QPoint centre = button.mapTo(&view, button.rect().center());
    std::printf("%d %d %d\n", centre.x(), centre.y(), view.height());
    return 0;
}

int png(const QString& in, const QString& out, const QString& size = {}) {
    QImageReader reader(in);
    reader.setAutoTransform(true);
    QImage image = reader.read();
    if (const QStringList sides = size.split(QLatin1Char('x')); sides.size() == 2)
        image = image.scaled(sides[0].toInt(), sides[1].toInt(), Qt::IgnoreAspectRatio,
                             Qt::SmoothTransformation);
    return !image.isNull() && image.save(out, "PNG") ? 0 : fail("could not re-encode the image");
}

int check(const QString& cutoutFile, const QString& photoFile, QPoint subject) {
    const QImage cutout = QImage(cutoutFile).convertToFormat(QImage::Format_ARGB32);
    QImageReader reader(photoFile);
    reader.setAutoTransform(true);
    const QImage photo = reader.read().convertToFormat(QImage::Format_ARGB32);
    if (cutout.isNull() || photo.isNull())
        return fail("could not read the cutout or the photograph");
    std::fprintf(stderr, "cutout %dx%d, photograph %dx%d\n", cutout.width(), cutout.height(),
                 photo.width(), photo.height());
    if (cutout.size() != photo.size())
        return fail("the cutout does not have the photograph's size");
    const int w = cutout.width() - 1, h = cutout.height() - 1;
    for (const QPoint corner : {QPoint(0, 0), QPoint(w, 0), QPoint(0, h), QPoint(w, h)}) {
        if (qAlpha(cutout.pixel(corner)) > 8)
            return fail("a corner is not transparent");
    }
    if (qAlpha(cutout.pixel(subject)) != 255)
        return fail("the subject is not opaque");
    qint64 opaque = 0, clear = 0;
    for (int y = 0; y <= h; ++y) {
        for (int x = 0; x <= w; ++x) {
            const QRgb out = cutout.pixel(x, y), in = photo.pixel(x, y);
            if (qAlpha(out) == 0)
                ++clear;
            if (qAlpha(out) < 255)
                continue;
            ++opaque;
            if (std::abs(qRed(out) - qRed(in)) > 3 || std::abs(qGreen(out) - qGreen(in)) > 3 ||
                std::abs(qBlue(out) - qBlue(in)) > 3)
                return fail("an opaque pixel is not the photograph's");
        }
    }
    const qint64 all = qint64(cutout.width()) * cutout.height();
    std::fprintf(stderr, "opaque %.1f%%, transparent %.1f%%\n", 100.0 * opaque / all,
                 100.0 * clear / all);
    if (opaque < all / 20 || clear < all / 20)
        return fail("too little subject or too little background");
    return 0;
}

QByteArray encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, 90);
    return bytes;
}

// 40x20, left half red, right half blue: which way up it arrives is plain to see.
QImage halves() {
    QImage image(40, 20, QImage::Format_RGB32);
    image.fill(Qt::blue);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            image.setPixel(x, y, qRgb(255, 0, 0));
    return image;
}

// Offers `bytes` as `type` on the clipboard from xclip, a process of its own as any other
// application would be, until killed.
bool offer(QProcess& xclip, const QString& file, const QByteArray& bytes, const QString& type) {
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
        return false;
    out.close();
    xclip.start(QStringLiteral("xclip"),
                {"-quiet", "-selection", "clipboard", "-t", type, "-i", file});
    if (!xclip.waitForStarted())
        return false;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        if (data && data->formats().contains(type))
            return true;
    }
    return false;
}

int pasteCases(const QString& work) {
    const QString unreadable = QStringLiteral("Couldn't read that image.");
    const QByteArray jpeg = encoded(halves(), "JPEG");
    // EXIF orientation 6: the stored picture is shown turned a quarter clockwise.
    QByteArray turned = jpeg.left(2);
    const QByteArray tiff = QByteArray("MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06"
                                       "\0\0\0\0\0\0",
                                       26);
    turned.append("\xFF\xE1", 2).append(char(0)).append(char(2 + 6 + tiff.size()));
    turned.append("Exif\0\0", 6).append(tiff).append(jpeg.mid(2));
    QImage huge(11000, 11000, QImage::Format_Grayscale8);
    huge.fill(0);
    struct Case {
        const char* name;
        QByteArray bytes;
        QString type;
        QString error;
        QSize size;
    } cases[] = {
        {"a photograph", encoded(halves(), "PNG"), "image/png", {}, QSize(40, 20)},
        {"a JPEG cut short", jpeg.left(jpeg.size() / 2), "image/jpeg", unreadable, {}},
        {"a JPEG turned by its EXIF", turned, "image/jpeg", {}, QSize(20, 40)},
        {"an 11000x11000 PNG", encoded(huge, "PNG"), "image/png", unreadable, {}},
    };
    huge = QImage();
    int failures = 0;
    for (const Case& c : cases) {
        ParvelModel model(ParvelModel::Services{std::make_shared<ScriptedSegmenter>(),
                                                std::make_shared<ScriptedDialogs>(),
                                                std::make_shared<ScriptedScreenshotTool>(),
                                                {}});
        QProcess xclip;
        const bool offered = offer(xclip, QDir(work).filePath("offer"), c.bytes, c.type);
        if (offered) {
            model.paste();
            TestSupport::waitUntilIdle(model);
        }
        const QString error = model.errorMessage().value_or(QString());
        const QSize size = model.original() ? model.original()->size() : QSize();
        const bool passed = offered && error == c.error && size == c.size;
        std::fprintf(stderr, "%s: %s (message \"%s\", image %dx%d)\n", passed ? "PASS" : "FAIL",
                     c.name, qPrintable(error), size.width(), size.height());
        failures += passed ? 0 : 1;
        xclip.kill();
        xclip.waitForFinished();
    }
    return failures == 0 ? 0 : fail("pasting from another application");
}

} // namespace

int main(int argc, char** argv) {
#ifdef PARVEL_E2E_WAYLAND
    // A plain Wayland client, which needs nothing of Qt.
    if (argc == 2 && qstrcmp(argv[1], "pointer") == 0)
        return holdVirtualPointer();
#endif
    QApplication application(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    const QString command = args.value(0);
    if (command == "copy-button" && args.size() == 1)
        return buttonPlace("copy");
    if (command == "save-button" && args.size() == 1)
        return buttonPlace("save");
    if (command == "quit-button" && args.size() == 1)
        return buttonPlace("quit");
    if (command == "choose-button" && args.size() == 1)
        return chooseButtonPlace();
    if (command == "tray" && args.size() == 1)
        return QSystemTrayIcon::isSystemTrayAvailable() ? 0 : 1;
    if (command == "paste-cases" && args.size() == 2)
        return pasteCases(args[1]);
    if (command == "png" && (args.size() == 3 || args.size() == 4))
        return png(args[1], args[2], args.value(3));
    if (command == "check" && args.size() == 5)
        return check(args[1], args[2], QPoint(args[3].toInt(), args[4].toInt()));
    return fail("usage: copy-button | save-button | quit-button | choose-button | tray | "
                "paste-cases WORKDIR | "
                "png IN OUT [WIDTHxHEIGHT] | "
                "check CUTOUT PHOTO X Y | pointer");
}

// Handing the result out as PNG: the real clipboard and real files; a scripted Save dialog
// stands in for the person choosing where.
#include "MimeTypes.h"
#include "ParvelModel.h"
#include "Png.h"
#include "ScriptedServices.h"
#include "TestMain.h"

#include <QClipboard>
#include <QColorSpace>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

using TestSupport::picture;
using TestSupport::waitUntilIdle;

namespace {

// The members' order matters: dialogs is built before model, which takes a copy of the pointer, so
// a test can queue answers in the same object the model asks. On the way out model is destroyed
// first, while dir still exists.
struct Fixture {
    Fixture()
        : dialogs(std::make_shared<ScriptedDialogs>())
        , model(ParvelModel::Services{std::make_shared<ScriptedSegmenter>(),
                                      dialogs,
                                      std::make_shared<ScriptedScreenshotTool>(),
                                      {}}) {}
    // True only when the model has settled and holds a result. The tests check it first because
    // decodedResult dereferences the result without asking.
    bool process() {
        model.start(picture({160, 100}, {{20, 20, 40, 40}, {100, 30, 40, 50}}));
        return waitUntilIdle(model) && model.result();
    }
    // Brought to the same pixel format as decode gives, since QImage counts two images of
    // different formats as unequal.
    QImage decodedResult() const {
        return model.result()->convertToFormat(QImage::Format_RGBA8888);
    }
    QTemporaryDir dir;
    std::shared_ptr<ScriptedDialogs> dialogs;
    ParvelModel model;
};

// Bytes that are no readable PNG give a null image, which then differs from any real result, so a
// bad export fails the comparison itself.
QImage decode(const QByteArray& png) {
    return QImage::fromData(png, "PNG").convertToFormat(QImage::Format_RGBA8888);
}

// Pixels that make every row filter of PNG the best somewhere: flat rows, rows like the one
// above, horizontal and diagonal ramps, grain, and alpha from clear to opaque.
QImage everyKindOfRow(QSize size, QImage::Format format) {
    QImage image(size, QImage::Format_RGBA8888);
    quint32 seed = 7;
    for (int y = 0; y < size.height(); ++y) {
        uchar* row = image.scanLine(y);
        for (int x = 0; x < size.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            uchar* pixel = row + 4 * x;
            switch (y % 6) {
            case 0: // flat
                pixel[0] = 200, pixel[1] = 40, pixel[2] = 90;
                break;
            case 1: // the same as the row above, but for grain
                std::memcpy(pixel, image.constScanLine(y - 1) + 4 * x, 3);
                pixel[0] = uchar(pixel[0] ^ (seed >> 31));
                break;
            case 2: // ramps
                pixel[0] = uchar(3 * x), pixel[1] = uchar(x + y), pixel[2] = uchar(255 - 2 * x);
                break;
            case 5: // clear, as around a cutout
                std::memset(pixel, 0, 4);
                continue;
            default: // grain
                pixel[0] = uchar(seed >> 24), pixel[1] = uchar(seed >> 16), pixel[2] = uchar(seed);
            }
            pixel[3] = uchar(x * 255 / std::max(1, size.width() - 1));
        }
    }
    return image.convertToFormat(format);
}

// A file that cannot be opened reads as empty, which decode turns into a null image. A missing
// export thus shows up as a mismatch.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class ExportTest : public QObject {
    Q_OBJECT
private slots:
    // What PNG decoding (libpng, through Qt) reads back from our encoder is the image, with its
    // colour space and resolution; formats with alpha are written with it, opaque ones without.
    void pngKeepsThePixels_data() {
        QTest::addColumn<QImage::Format>("format");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("colourType"); // PNG's: 6 RGBA, 2 RGB, 0 grey, 3 palette
        QTest::newRow("straight alpha") << QImage::Format_RGBA8888 << QSize(97, 41) << 6;
        QTest::newRow("premultiplied") << QImage::Format_ARGB32_Premultiplied << QSize(64, 30) << 6;
        QTest::newRow("ARGB32") << QImage::Format_ARGB32 << QSize(33, 12) << 6;
        QTest::newRow("opaque") << QImage::Format_RGB32 << QSize(50, 21) << 2;
        QTest::newRow("opaque RGBX") << QImage::Format_RGBX8888 << QSize(7, 5) << 2;
        QTest::newRow("RGB888") << QImage::Format_RGB888 << QSize(19, 13) << 2;
        QTest::newRow("one pixel") << QImage::Format_RGBA8888 << QSize(1, 1) << 6;
        QTest::newRow("one column") << QImage::Format_RGBA8888 << QSize(1, 9) << 6;
        QTest::newRow("grey, Qt's writer") << QImage::Format_Grayscale8 << QSize(20, 10) << 0;
        QTest::newRow("palette, Qt's writer") << QImage::Format_Indexed8 << QSize(20, 10) << 3;
    }
    void pngKeepsThePixels() {
        QFETCH(QImage::Format, format);
        QFETCH(QSize, size);
        QFETCH(int, colourType);
        // libpng keeps no RGB profile on grey or palette images.
        const bool colour = colourType == 6 || colourType == 2;
        for (const bool described : {true, false}) {
            QImage image = everyKindOfRow(size, format);
            image.setDotsPerMeterX(described ? 3780 : 2000);
            image.setDotsPerMeterY(described ? 3780 : 1000);
            image.setColorSpace(described && colour ? QColorSpace(QColorSpace::SRgb)
                                                    : QColorSpace());
            const std::optional<QByteArray> png = Png::encode(image);
            QVERIFY(png && png->size() > 33);
            QCOMPARE(int(uchar(png->at(25))), colourType); // the header's colour type
            const QImage back = QImage::fromData(*png, "PNG");
            QVERIFY(!back.isNull());
            const QImage::Format straight =
                image.hasAlphaChannel() ? QImage::Format_RGBA8888 : QImage::Format_RGBX8888;
            QCOMPARE(back.convertToFormat(straight), image.convertToFormat(straight));
            QCOMPARE(back.colorSpace(), image.colorSpace());
            QCOMPARE(back.dotsPerMeterX(), image.dotsPerMeterX());
            QCOMPARE(back.dotsPerMeterY(), image.dotsPerMeterY());
        }
    }

    // Text is Qt's to write, and is kept; a null image is no PNG.
    void pngOfTextAndOfNothing() {
        QImage image = everyKindOfRow({12, 8}, QImage::Format_RGBA8888);
        image.setText(QStringLiteral("Title"), QStringLiteral("a cutout"));
        const std::optional<QByteArray> png = Png::encode(image);
        QVERIFY(png);
        const QImage back = QImage::fromData(*png, "PNG");
        QCOMPARE(back.text(QStringLiteral("Title")), QStringLiteral("a cutout"));
        QCOMPARE(back.convertToFormat(QImage::Format_RGBA8888), image);
        QVERIFY(!Png::encode(QImage()));
    }

    void copyPutsExactlyOnePngOnTheClipboard_data() {
        QTest::addColumn<BackgroundChoice>("background");
        QTest::newRow("Clear") << BackgroundChoice(BackgroundChoice::transparent);
        QTest::newRow("White") << BackgroundChoice(BackgroundChoice::white);
        QTest::newRow("Custom") << BackgroundChoice(BackgroundChoice::custom);
    }
    void copyPutsExactlyOnePngOnTheClipboard() {
        QFETCH(BackgroundChoice, background);
        Fixture f;
        QVERIFY(f.process());
        f.model.setBackground(background);
        // Text and an image are there beforehand so that the exact format list below proves both
        // were replaced, not added to. The clipboard takes ownership of the object.
        auto* previous = new QMimeData;
        previous->setText("earlier");
        previous->setImageData(picture({8, 8}, {}));
        QGuiApplication::clipboard()->setMimeData(previous);

        f.model.copyPNG();
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        QCOMPARE(data->formats(), QStringList{MimeTypes::png});
        QCOMPARE(decode(data->data(MimeTypes::png)), f.decodedResult());
        QCOMPARE(f.model.statusMessage(), std::optional<QString>("Copied to clipboard"));
        // Fresh bytes each time, from the current result.
        f.model.setFeather(10);
        f.model.copyPNG();
        // The clipboard is asked again because the data pointer from before the second copy may no
        // longer be valid.
        QCOMPARE(decode(QGuiApplication::clipboard()->mimeData()->data(MimeTypes::png)),
                 f.decodedResult());
    }

    void saveWritesThePngWhereTheUserChose() {
        Fixture f;
        QVERIFY(f.process());
        const QString path = f.dir.filePath("portrait.png");
        // What was there before is replaced whole, longer or not.
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        // 1 << 20 is 1,048,576 bytes, far more than the 160 by 100 source takes even as raw RGBA
        // (64,000), so the save replaces a longer file.
        old.write(QByteArray(1 << 20, 'x'));
        old.close();
        // The answer has to be queued before savePNG, which asks for the destination before it
        // returns. The file itself is only certain to be written after waitUntilIdle.
        f.dialogs->answers.push_back(path);
        f.model.savePNG();
        QCOMPARE(f.dialogs->proposedNames, QStringList{"Parvel.png"});
        QVERIFY(waitUntilIdle(f.model));
        QCOMPARE(decode(readAll(path)), f.decodedResult());
        QCOMPARE(f.model.statusMessage(), std::optional<QString>("Saved portrait.png"));
        QCOMPARE(QDir(f.dir.path()).entryList(QDir::Files), QStringList{"portrait.png"});
    }

    // Save and drag-out name the file after the source, when the image came from a file.
    void exportNamesFollowTheSource_data() {
        QTest::addColumn<QString>("source"); // empty: pasted data
        QTest::addColumn<QString>("name");
        QTest::newRow("a file") << "holiday photo.jpeg"
                                << "holiday photo-cutout.png";
        // Only the last suffix is dropped: "cat.v2.png" becomes "cat.v2", then "-cutout.png" is
        // added.
        QTest::newRow("a file with two dots") << "cat.v2.png"
                                              << "cat.v2-cutout.png";
        QTest::newRow("pasted data") << ""
                                     << "Parvel.png";
    }
    void exportNamesFollowTheSource() {
        QFETCH(QString, source);
        QFETCH(QString, name);
        Fixture f;
        const QImage image = picture({160, 100}, {{20, 20, 40, 40}});
        if (source.isEmpty()) {
            f.model.openImage(image);
        } else {
            // The explicit "PNG" wins over the suffix, so the first row opens PNG bytes under a
            // .jpeg name.
            QVERIFY(image.save(f.dir.filePath(source), "PNG"));
            f.model.openFile(f.dir.filePath(source));
        }
        QVERIFY(waitUntilIdle(f.model));
        QVERIFY(f.model.result());
        // Cancelled, as only the proposed name matters here.
        f.dialogs->answers.push_back(std::nullopt);
        f.model.savePNG();
        QCOMPARE(f.dialogs->proposedNames, QStringList{name});

        const std::optional<QString> dragged = f.model.writeExportFile();
        QVERIFY(dragged);
        const QFileInfo file(*dragged);
        QCOMPARE(file.fileName(), name);
        QCOMPARE(decode(readAll(*dragged)), f.decodedResult());
        // 0x0077 covers Qt's group and other bits. A folder with Unix mode 0700 leaves nothing
        // under the mask, while 0755 would leave 0x0055.
        QCOMPARE(QFileInfo(file.path()).permissions() & 0x0077, QFileDevice::Permissions());
        QVERIFY(waitUntilIdle(f.model));
    }

    void exportFailures_data() {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("dialogShown");
        QTest::addColumn<bool>("errorShown");
        QTest::newRow("no result") << "no result" << false << false;
        QTest::newRow("Save cancelled") << "cancel" << true << false;
        QTest::newRow("folder does not exist") << "missing folder" << true << true;
        QTest::newRow("name of a folder") << "folder" << true << true;
        QTest::newRow("disk full") << "full" << true << true;
    }
    void exportFailures() {
        QFETCH(QString, situation);
        QFETCH(bool, dialogShown);
        QFETCH(bool, errorShown);
        Fixture f;
        if (situation != "no result")
            QVERIFY(f.process());
        // Made in every row, though only the "folder" row chooses it, and made before the listing
        // so that it belongs to the expected contents.
        QVERIFY(QDir(f.dir.path()).mkdir("taken"));
        const QStringList before =
            QDir(f.dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        if (situation == "cancel")
            f.dialogs->answers.push_back(std::nullopt);
        if (situation == "missing folder")
            f.dialogs->answers.push_back(f.dir.filePath("nowhere/Parvel.png"));
        if (situation == "folder")
            f.dialogs->answers.push_back(f.dir.filePath("taken"));
        if (situation == "full")
            f.dialogs->answers.push_back(f.dir.filePath("full.png"));
        // A marker: a cancelled or failed save must leave the status as it was, so this text has
        // to survive in every row.
        f.model.flash("earlier status");
        auto* clip = new QMimeData;
        clip->setText("untouched");
        QGuiApplication::clipboard()->setMimeData(clip);

        // A full disk: no file may grow past a few bytes while the PNG is written.
        rlimit saved{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        // By default SIGXFSZ ends the process when a write goes over the limit. Ignored, it lets
        // the write fail with an error the save can report.
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        if (situation == "full") {
            rlimit small = saved;
            // Only the soft limit is lowered. The hard one stays, so the process may raise the
            // soft limit again afterwards.
            small.rlim_cur = 64;
            QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        f.model.savePNG();
        // Kept in a variable instead of verified at once: a failing QVERIFY returns from the
        // function and would leave the limit and the handler in place for later tests. The limit
        // holds for the whole process, so it must stay until the save has finished.
        const bool idle = waitUntilIdle(f.model);
        // The limit goes back before the handler, so that no write can meet the small limit with
        // the default signal action restored.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);
        QVERIFY(idle);
        QCOMPARE(f.dialogs->opened, dialogShown ? 1 : 0);
        QCOMPARE(f.model.errorMessage().has_value(), errorShown);
        if (errorShown)
            QVERIFY(!f.model.errorMessage()->isEmpty());
        QCOMPARE(f.model.statusMessage(), std::optional<QString>("earlier status"));
        // Nothing half-written anywhere.
        QCOMPARE(
            QDir(f.dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            before);
        // The listing above does not descend into folders, so this one is looked into separately.
        QVERIFY(QDir(f.dir.filePath("taken")).isEmpty());

        if (situation == "no result") {
            f.model.copyPNG();
            QCOMPARE(QGuiApplication::clipboard()->text(), QString("untouched"));
            QCOMPARE(f.model.statusMessage(), std::optional<QString>("earlier status"));
        }
    }

    // Defined after the class because its body reads ownMounts, which is declared further down.
    void aFullDiskSaysSo();

    // A cleaner of the temporary folder may take our private folder away while the app runs;
    // the next drag-out makes it again instead of failing until a restart.
    void aRemovedPrivateFolderIsMadeAgain() {
        Fixture f;
        QVERIFY(f.process());
        const std::optional<QString> first = f.model.writeExportFile();
        QVERIFY(first);
        const QString folder = QFileInfo(*first).path();
        QVERIFY(QDir(folder).removeRecursively());
        const std::optional<QString> again = f.model.writeExportFile();
        QVERIFY(again);
        QVERIFY(QFileInfo::exists(*again));
        QCOMPARE(decode(readAll(*again)), f.decodedResult());
        QCOMPARE(QFileInfo(QFileInfo(*again).path()).permissions() & 0x0077,
                 QFileDevice::Permissions());
        QVERIFY(waitUntilIdle(f.model));
    }
    // The error and the status are kept apart: the copy sets its own status and leaves the failed
    // save's error standing.
    void aSuccessfulExportKeepsAnEarlierError() {
        Fixture f;
        QVERIFY(f.process());
        f.dialogs->answers.push_back(f.dir.filePath("nowhere/x.png"));
        f.model.savePNG();
        QVERIFY(waitUntilIdle(f.model));
        const std::optional<QString> error = f.model.errorMessage();
        QVERIFY(error);
        f.model.copyPNG();
        QCOMPARE(f.model.errorMessage(), error);
        QCOMPARE(f.model.statusMessage(), std::optional<QString>("Copied to clipboard"));
    }
};

namespace {

// Mount namespaces are per thread: one made once the pool has threads would not be the one its
// save writes in. So the whole process takes its own before any thread starts.
bool ownMounts = false;
void enterOwnMountNamespace() {
    QFile status(QStringLiteral("/proc/self/status"));
    // The line breaks on both sides make the match exact, so "Threads: 12" is not taken for 1.
    // With a second thread running, ownMounts stays false and the full disk test is skipped.
    if (!status.open(QIODevice::ReadOnly) || !status.readAll().contains("\nThreads:\t1\n"))
        return;
    // A new namespace inherits how mounts propagate, and a shared root would pass the test's mount
    // on to the rest of the system. Hence both steps must succeed, the second making every mount
    // private, before ownMounts is true.
    ownMounts = unshare(CLONE_NEWNS) == 0 &&
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

} // namespace

// A real full disk: a file system of 64 KiB mounted over the folder, in the mount namespace of
// this process alone. The save says so, in place of the "Unknown error" Qt has for it.
void ExportTest::aFullDiskSaysSo() {
    Fixture f;
    QVERIFY(f.process());
    const QString small = f.dir.filePath("small");
    QVERIFY(QDir().mkpath(small));
    const QByteArray mountPoint = QFile::encodeName(small);
    // The mount is not even tried without a namespace of our own.
    if (!ownMounts || mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=64k") != 0)
        QSKIP("no file system can be mounted here (needs root)");
    // Declared after f, so it runs before the temporary folder is removed, on early returns too; a
    // folder still mounted over cannot be deleted.
    const auto unmount = qScopeGuard([&] { umount(mountPoint.constData()); });
    // All of it taken already.
    QFile filler(small + "/filler");
    QVERIFY(filler.open(QIODevice::WriteOnly));
    // 64 * 1024 is 65,536 bytes, the whole of size=64k. Closing the file flushes it and keeps it
    // from holding up the unmount.
    filler.write(QByteArray(64 * 1024, 'x'));
    filler.close();
    f.dialogs->answers.push_back(small + "/cutout.png");
    f.model.savePNG();
    QVERIFY(waitUntilIdle(f.model));
    QCOMPARE(f.model.errorMessage(), std::optional<QString>("The disk is full."));
    // An empty file can still be created where no data fits, so its absence is checked as well as
    // the message.
    QVERIFY(!QFileInfo::exists(small + "/cutout.png"));
}

// The namespace call stands ahead of Qt's setup because it needs a process with a single thread.
PARVEL_TEST_MAIN_WRAPPER(ExportTest, enterOwnMountNamespace(); QTEST_MAIN_SETUP())
#include "tst_export.moc"

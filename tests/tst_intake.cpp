// Bringing images in by drop, Open dialog, clipboard and screenshot. Real files and the real
// clipboard; scripted dialogs and screenshot tool stand in for the person using them.
#include "ParvelModel.h"
#include "ScriptedServices.h"
#include "TestMain.h"

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <sys/stat.h>

using TestSupport::picture;
using TestSupport::waitUntilIdle;

namespace {

// The tests compare the whole of errorMessage() with these, so a change of wording, or even of the
// apostrophe, in the model has to be made here as well.
const QString kUnreadable = QStringLiteral("Couldn't read that image.");
const QString kNoClipboardImage = QStringLiteral("No image found on the clipboard.");
const QString kNoCapture = QStringLiteral("Couldn't start screenshot capture.");

// Encodes in memory: the buffer writes straight into `bytes`, so the array has to be declared
// before it and outlive it. PNG is lossless, and the picture's size and pixels survive the round
// trip.
QByteArray pngBytes(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A PNG whose header claims 100000 x 100000 pixels, and nothing more.
QByteArray hugePngHeader() {
    // CRC-32 as PNG wants it for its chunks, bit by bit: start from all ones, take in a byte,
    // shift eight times, invert at the end. 0u - (crc & 1u) is all ones when the low bit is set
    // and zero otherwise, so the polynomial is mixed in just for set bits, without a branch.
    const auto crc32 = [](const QByteArray& bytes) {
        quint32 crc = 0xFFFFFFFFu;
        for (char c : bytes) {
            crc ^= quint8(c);
            for (int k = 0; k < 8; ++k)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    // PNG stores its integers with the highest byte first: 100000 is 0x000186A0 and becomes 00 01
    // 86 A0. The length 4 is passed explicitly because a zero byte would otherwise end the array
    // early.
    const auto big = [](quint32 v) {
        const char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        return QByteArray(bytes, 4);
    };
    // Four bytes each of width and height and five more make the 13 that are written as the
    // chunk's length. The checksum covers the chunk's type as well as its data, which is why
    // `ihdr` starts with the type. The last five bytes need their explicit length too, since they
    // contain zeros.
    const QByteArray ihdr = "IHDR" + big(100000) + big(100000) + QByteArray("\x08\x06\0\0\0", 5);
    return "\x89PNG\r\n\x1a\n" + big(13) + ihdr + big(crc32(ihdr));
}

// A model wired to scripted services, with four files to feed it. The order of the members
// matters: they are constructed in the order declared, so the services must stand before the model
// that receives them.
struct Fixture {
    Fixture()
        : segmenter(std::make_shared<ScriptedSegmenter>())
        , dialogs(std::make_shared<ScriptedDialogs>())
        , screenshots(std::make_shared<ScriptedScreenshotTool>())
        , model(ParvelModel::Services{segmenter, dialogs, screenshots, {}}) {
        // The two pictures differ in size, so that originalSize() alone tells which of them
        // arrived. fake.png has an image's name but a text's content, which separates choosing a
        // file by name from being able to decode it.
        photo = file("photo.png", pngBytes(picture({300, 200}, {{50, 50, 100, 100}})));
        other = file("other.png", pngBytes(picture({90, 60}, {{10, 10, 20, 20}})));
        text = file("notes.txt", "just some words\n");
        fakePng = file("fake.png", "not an image at all\n");
    }
    // Writes a file into the temporary directory and returns its path. Leaving the function closes
    // the QFile and flushes it, so the bytes are on disk before the model gets the path.
    QString file(const QString& name, const QByteArray& bytes) {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return f.fileName();
    }
    // An image with its result on screen.
    bool loadPhoto() {
        // openFile() returns before the work is done, hence the wait. False means that the model
        // did not come to rest in time or that it came to rest without a result.
        model.openFile(photo);
        return waitUntilIdle(model) && model.result();
    }
    // No original gives the invalid size QSize(), which is also what the data tables put down for
    // "nothing opened".
    QSize originalSize() const { return model.original() ? model.original()->size() : QSize(); }

    QTemporaryDir dir;
    std::shared_ptr<ScriptedSegmenter> segmenter;
    std::shared_ptr<ScriptedDialogs> dialogs;
    std::shared_ptr<ScriptedScreenshotTool> screenshots;
    ParvelModel model;
    QString photo, other, text, fakePng;
};

// Foreign drag and clipboard sources: one that fails to hand its data over, and one that
// decodes its image itself when asked for image data, as the X11 clipboard does; that one
// may offer an empty PNG before its own format.
class ForeignData final : public QMimeData {
public:
    // `throwing` still lists its formats, so the data looks usable until its content is asked for.
    // The other two hand over their bytes, and also a picture they have decoded from them.
    enum Kind { throwing, decodingItself, decodingItselfAfterAnEmptyPng };
    ForeignData(Kind kind, QByteArray bytes = {}, QString format = QStringLiteral("image/png"))
        : kind_(kind)
        , bytes_(std::move(bytes))
        , format_(std::move(format)) {}
    // The order is the source's order of preference. With the empty PNG in front, a reader that
    // settles for the first encoded format finds no bytes, and has to go on to format_ before it
    // turns to the ready-made image.
    QStringList formats() const override {
        if (kind_ == decodingItselfAfterAnEmptyPng)
            return {QStringLiteral("image/png"), format_, QStringLiteral("application/x-qt-image")};
        return {format_, QStringLiteral("application/x-qt-image")};
    }
    bool hasFormat(const QString& mimeType) const override { return formats().contains(mimeType); }

protected:
    // QMimeData's getters fetch their content through here. For a truncated JPEG the image branch
    // gives a complete picture padded with grey, whereas format_ gives the bytes that show the
    // damage. In the kind with an empty PNG, "image/png" falls through to the base class, which
    // has nothing stored and returns an empty value.
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
        if (kind_ == throwing)
            throw std::runtime_error("the source went away");
        if (mimeType == QStringLiteral("application/x-qt-image"))
            return QImage::fromData(bytes_);
        return mimeType == format_ ? QVariant(bytes_) : QMimeData::retrieveData(mimeType, type);
    }

private:
    Kind kind_;
    QByteArray bytes_;
    QString format_;
};

// A JPEG cut off halfway through its pixels: decoders pad the rest with grey.
QByteArray truncatedJpeg() {
    QImage image(64, 64, QImage::Format_RGB32);
    // Every channel varies from pixel to pixel, so that there is a good deal of pixel data to cut
    // into. The largest value is 63 * 4 = 252, also for x ^ y, so no channel overflows.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            image.setPixel(x, y, qRgb(x * 4, y * 4, (x ^ y) * 4));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 95);
    // Keeps the front of the file, where a JPEG has its headers, so that it is still recognised as
    // a JPEG of 64x64 and what is missing is pixels.
    return bytes.left(bytes.size() / 2);
}

// The caller owns the returned object. An entry containing "://" is taken as a URL as it stands;
// anything else is a path on this machine.
QMimeData* urls(const QStringList& paths) {
    auto* data = new QMimeData;
    QList<QUrl> list;
    for (const QString& path : paths)
        list << (path.contains("://") ? QUrl(path) : QUrl::fromLocalFile(path));
    data->setUrls(list);
    return data;
}

} // namespace

// Each test function builds a Fixture of its own, so neither model nor files carry over from row
// to row. The clipboard is shared by the whole process, which is why paste() sets it for each row.
class IntakeTest : public QObject {
    Q_OBJECT
private slots:
    // `drop` picks the branch in drops() that builds the data; a name without a branch leaves the
    // pointer null and fails there. `taken` is the answer given at once, before the content has
    // been read, so a broken or missing file is taken and its error follows later.
    void drops_data() {
        QTest::addColumn<QString>("drop");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QString>("error"); // empty: no message
        QTest::addColumn<QSize>("opened");  // invalid: nothing opened
        QTest::newRow("nothing") << "empty" << false << "" << QSize();
        QTest::newRow("plain text") << "text" << false << "" << QSize();
        QTest::newRow("web link") << "web link" << false << "" << QSize();
        QTest::newRow("photo file") << "photo" << true << "" << QSize(300, 200);
        // A drop stands or falls with its first file: the photo behind the text file is not tried.
        // Pasting differs, see "txt file, then png file" in paste_data().
        QTest::newRow("text file first, photo second")
            << "text then photo" << true << kUnreadable << QSize();
        QTest::newRow("file and image data: the file wins")
            << "photo with other's data" << true << "" << QSize(300, 200);
        QTest::newRow("image data only") << "data" << true << "" << QSize(90, 60);
        QTest::newRow("web link with image data")
            << "web link with data" << true << "" << QSize(90, 60);
        QTest::newRow("broken image data") << "broken data" << true << kUnreadable << QSize();
        // 100000 x 100000 pixels at four bytes each would be 40 GB, so the image has to be turned
        // down instead of being given memory for its declared size.
        QTest::newRow("image data of a huge declared size")
            << "huge data" << true << kUnreadable << QSize();
        QTest::newRow("missing file") << "missing" << true << kUnreadable << QSize();
        QTest::newRow("a source that throws") << "throwing" << true << kUnreadable << QSize();
        QTest::newRow("a named pipe") << "fifo" << true << kUnreadable << QSize();
    }
    void drops() {
        QFETCH(QString, drop);
        QFETCH(bool, taken);
        QFETCH(QString, error);
        QFETCH(QSize, opened);
        Fixture f;
        std::unique_ptr<QMimeData> data;
        if (drop == "empty")
            data.reset(new QMimeData);
        if (drop == "text") {
            data.reset(new QMimeData);
            data->setText("hello");
        }
        if (drop == "web link")
            data.reset(urls({"https://example.com/cat.png"}));
        if (drop == "photo")
            data.reset(urls({f.photo}));
        if (drop == "text then photo")
            data.reset(urls({f.text, f.photo, f.other}));
        if (drop == "photo with other's data") {
            data.reset(urls({f.photo}));
            data->setData("image/png", pngBytes(picture({90, 60}, {})));
        }
        if (drop == "data" || drop == "web link with data" || drop == "broken data") {
            data.reset(drop == "web link with data" ? urls({"https://example.com/a.png"})
                                                    : new QMimeData);
            data->setData("image/png", drop == "broken data"
                                           ? QByteArray("\x89PNG garbage")
                                           : pngBytes(picture({90, 60}, {{10, 10, 20, 20}})));
        }
        if (drop == "huge data") {
            data.reset(new QMimeData);
            data->setData("image/png", hugePngHeader());
        }
        if (drop == "missing")
            data.reset(urls({f.dir.filePath("gone.jpg")}));
        if (drop == "throwing")
            data.reset(new ForeignData(ForeignData::throwing));
        if (drop == "fifo") { // opening it for reading would wait for a writer for ever
            const QString fifo = f.dir.filePath("pipe.png");
            QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
            data.reset(urls({fifo}));
        }
        QVERIFY(data);
        // What is answered about the data beforehand and what the drop then does must agree in
        // each row.
        QCOMPARE(ParvelModel::offersImage(data.get()), taken);

        // Created before the drop, so that a change made inside handleDrop() itself would be
        // counted.
        QSignalSpy original(&f.model, &ParvelModel::originalChanged);
        QCOMPARE(f.model.handleDrop(data.get()), taken);
        data.reset();                  // the drag's data is gone once the drop has returned
        QCOMPARE(original.count(), 0); // nothing has arrived yet
        QVERIFY(waitUntilIdle(f.model));
        QCOMPARE(f.model.errorMessage().value_or(QString()), error);
        QCOMPARE(f.originalSize(), opened);
    }

    // A failed intake replaces only the error line; a success clears it.
    void aFailedIntakeKeepsTheImageInWork() {
        Fixture f;
        QVERIFY(f.loadPhoto());
        // The cache key identifies a QImage's contents, so an equal key shows that the result is
        // the very same image and not one computed again with equal pixels. The unchanged job
        // number below shows that no new work was begun for the picture.
        const qint64 resultKey = f.model.result()->cacheKey();
        const qint64 job = f.model.job();
        std::unique_ptr<QMimeData> drop(urls({f.text}));
        QVERIFY(f.model.handleDrop(drop.get()));
        QVERIFY(waitUntilIdle(f.model));
        QCOMPARE(f.model.errorMessage(), std::optional<QString>(kUnreadable));
        QCOMPARE(f.model.result()->cacheKey(), resultKey);
        QCOMPARE(f.originalSize(), QSize(300, 200));
        QCOMPARE(f.model.job(), job);
        QVERIFY(f.model.analysis());

        // The scripted dialog takes its answers from this list, and an empty one stands for
        // Cancel. Nothing is waited for after chooseFile() here, because a cancelled dialog leaves
        // nothing to decode.
        f.dialogs->answers.push_back(std::nullopt); // Cancel keeps the message
        f.model.chooseFile();
        QCOMPARE(f.model.errorMessage(), std::optional<QString>(kUnreadable));
        f.dialogs->answers.push_back(f.other);
        f.model.chooseFile();
        QVERIFY(waitUntilIdle(f.model));
        QVERIFY(!f.model.errorMessage());
        QCOMPARE(f.originalSize(), QSize(90, 60));
        // Two calls of chooseFile(), two dialogs: the cancelled one was shown as well.
        QCOMPARE(f.dialogs->opened, 2);
    }

    void paste_data() {
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QSize>("opened");
        QTest::newRow("text only") << "text" << kNoClipboardImage << QSize();
        QTest::newRow("empty") << "empty" << kNoClipboardImage << QSize();
        // Pasting passes over files that don't look like images and opens the first that does,
        // here the 90x60 picture.
        QTest::newRow("txt file, then png file") << "txt, png"
                                                 << "" << QSize(90, 60);
        // Once a file has been picked by its name, failing to decode it is the end: the 300x200
        // image data next to it is not used as a second choice.
        QTest::newRow("png name without an image, and image data")
            << "fake png, data" << kUnreadable << QSize();
        QTest::newRow("image data") << "data"
                                    << "" << QSize(300, 200);
        QTest::newRow("only a txt file") << "txt" << kNoClipboardImage << QSize();
        QTest::newRow("web address") << "web" << kNoClipboardImage << QSize();
        QTest::newRow("a source that throws") << "throwing" << kUnreadable << QSize();
        QTest::newRow("bytes that are no image") << "garbage" << kUnreadable << QSize();
        // Asked for an image, this source would give a picture with grey padding and no sign of a
        // fault. The expected error shows that the encoded bytes have to be judged first.
        QTest::newRow("a truncated JPEG the clipboard would decode itself")
            << "truncated jpeg" << kUnreadable << QSize();
        QTest::newRow("an empty PNG, then a truncated JPEG the clipboard would decode")
            << "empty png, truncated jpeg" << kUnreadable << QSize();
        // The counterpart of the two rows above: the same kind of source with whole bytes is
        // accepted, so it is the cut that gets refused and not the source.
        QTest::newRow("a PNG the clipboard would decode itself") << "decoding png"
                                                                 << "" << QSize(90, 60);
    }
    void paste() {
        QFETCH(QString, clipboard);
        QFETCH(QString, error);
        QFETCH(QSize, opened);
        Fixture f;
        // Used as it is by the "empty" row, which has no branch below. The rows with a ForeignData
        // delete it and put their own object in its place.
        QMimeData* data = new QMimeData;
        if (clipboard == "throwing") {
            delete data;
            data = new ForeignData(ForeignData::throwing);
        }
        if (clipboard == "garbage")
            data->setData("image/jpeg", "\xFF\xD8 not really");
        if (clipboard == "truncated jpeg") {
            delete data;
            data = new ForeignData(ForeignData::decodingItself, truncatedJpeg(), "image/jpeg");
        }
        if (clipboard == "empty png, truncated jpeg") {
            delete data;
            data = new ForeignData(ForeignData::decodingItselfAfterAnEmptyPng, truncatedJpeg(),
                                   "image/jpeg");
        }
        if (clipboard == "decoding png") {
            delete data;
            data = new ForeignData(ForeignData::decodingItself,
                                   pngBytes(picture({90, 60}, {{10, 10, 20, 20}})));
        }
        if (clipboard == "text")
            data->setText("some text");
        if (clipboard == "txt, png")
            data->setUrls({QUrl::fromLocalFile(f.text), QUrl::fromLocalFile(f.other)});
        if (clipboard == "fake png, data") {
            data->setUrls({QUrl::fromLocalFile(f.fakePng)});
            data->setImageData(picture({300, 200}, {}));
        }
        if (clipboard == "data")
            data->setImageData(picture({300, 200}, {{5, 5, 40, 40}}));
        if (clipboard == "txt")
            data->setUrls({QUrl::fromLocalFile(f.text)});
        if (clipboard == "web")
            data->setUrls({QUrl("https://example.com/photo.png")});
        // The clipboard takes ownership of the data and drops what the previous row put there, so
        // nothing is deleted at the end.
        QGuiApplication::clipboard()->setMimeData(data);

        f.model.paste();
        QVERIFY(waitUntilIdle(f.model));
        QCOMPARE(f.model.errorMessage().value_or(QString()), error);
        QCOMPARE(f.originalSize(), opened);
    }

    // Decoding is background work: the panel shows the processing state before the image.
    void decodingDoesNotHoldThePanel() {
        Fixture f;
        QSignalSpy original(&f.model, &ParvelModel::originalChanged);
        // The checks right after it run before control returns to the event loop: processing has
        // to be on already, and the original not yet announced.
        f.model.openFile(f.photo);
        QVERIFY(f.model.isProcessing());
        QCOMPARE(original.count(), 0);
        QVERIFY(!f.model.isIdle());
        QVERIFY(waitUntilIdle(f.model));
        QCOMPARE(f.originalSize(), QSize(300, 200));

        // An unreadable file after it leaves it in work, and no longer processing.
        f.model.openFile(f.text);
        QVERIFY(f.model.isProcessing());
        QVERIFY(waitUntilIdle(f.model));
        QVERIFY(!f.model.isProcessing());
        QCOMPARE(f.originalSize(), QSize(300, 200));
        QCOMPARE(f.model.errorMessage(), std::optional<QString>(kUnreadable));

        // Only the last of two quick intakes arrives, however their decoding ends.
        f.model.openFile(f.other);
        f.model.openFile(f.photo);
        QVERIFY(waitUntilIdle(f.model));
        QCOMPARE(f.originalSize(), QSize(300, 200));
        // A reset() counts as the later action: the photo still being decoded must not turn up
        // after it, nor leave the processing state on.
        f.model.openFile(f.photo);
        f.model.reset();
        QVERIFY(waitUntilIdle(f.model));
        QVERIFY(!f.model.original());
        QVERIFY(!f.model.isProcessing());
    }

    void largeImagesArriveBounded() {
        Fixture f;
        QImage big(4000, 3000, QImage::Format_RGB32);
        big.fill(Qt::white);
        // The longer side is brought down to 2560 and the other follows in proportion: 3000 * 2560
        // / 4000 = 1920. The 1200x800 picture below lies within the bound and keeps its size, so
        // nothing is enlarged.
        f.model.openImage(big);
        QVERIFY(waitUntilIdle(f.model));
        QCOMPARE(f.originalSize(), QSize(2560, 1920));
        const QString path = f.file("small.png", pngBytes(picture({1200, 800}, {})));
        f.model.openFile(path);
        QVERIFY(waitUntilIdle(f.model));
        QCOMPARE(f.originalSize(), QSize(1200, 800));
        // A null image is treated like an unreadable file: it ends in the error message.
        f.model.openImage(QImage());
        QVERIFY(waitUntilIdle(f.model));
        QCOMPARE(f.model.errorMessage(), std::optional<QString>(kUnreadable));
    }

    void screenshotCapturedOrCancelled() {
        Fixture f;
        f.model.flash("kept"); // an earlier message is not cleared by a cancel
        f.model.takeScreenshot();
        f.model.takeScreenshot(); // a second click while the tool asks is ignored
        // Two calls, one request to the tool. The scripted tool keeps the paths it was asked to
        // write, and finish() below takes the index of the request it answers.
        QCOMPARE(f.screenshots->files.size(), 1);
        const QFileInfo file(f.screenshots->files[0]);
        // The name carries a UUID in upper case, so that each capture gets a path of its own.
        static const QRegularExpression name(
            "^parvel-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.png$");
        QVERIFY2(name.match(file.fileName()).hasMatch(), qPrintable(file.fileName()));
        // A directory of our own that nobody else can read or write.
        QCOMPARE(QFileInfo(file.path()).permissions() & 0x0077, QFileDevice::Permissions());
        // The model hands out a path and creates no file there; that is left to the tool. A file
        // missing afterwards can therefore be read as a cancel.
        QVERIFY(!file.exists());

        // A cancel is no failure: it leaves no image and no error, and the status line set at the
        // start stays.
        f.screenshots->finish(0, QImage()); // Escape: no file written
        QVERIFY(waitUntilIdle(f.model));
        QVERIFY(!f.model.original());
        QVERIFY(!f.model.errorMessage());
        QCOMPARE(f.model.statusMessage(), std::optional<QString>("kept"));

        f.model.takeScreenshot();
        QCOMPARE(f.screenshots->files.size(), 2);
        QVERIFY(f.screenshots->files[1] != f.screenshots->files[0]);
        f.screenshots->finish(1, picture({64, 48}, {{8, 8, 16, 16}}));
        QVERIFY(waitUntilIdle(f.model));
        QCOMPARE(f.originalSize(), QSize(64, 48));
        // Once the picture has been read, the model removes the capture, and nothing else is left
        // in the directory either.
        QVERIFY(!QFileInfo::exists(f.screenshots->files[1]));
        QVERIFY(QDir(file.path()).isEmpty());
    }

    void screenshotToolThatCannotStart() {
        Fixture f;
        // A tool that doesn't start is reported as an error, unlike a cancelled capture, which
        // passes silently.
        f.screenshots->launchable = false;
        f.model.takeScreenshot();
        QVERIFY(waitUntilIdle(f.model));
        QCOMPARE(f.model.errorMessage(), std::optional<QString>(kNoCapture));
        QVERIFY(!f.model.original());
    }
};

PARVEL_TEST_MAIN(IntakeTest)
#include "tst_intake.moc"

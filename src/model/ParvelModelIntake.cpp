// Bringing one image in: drop, Open dialog, clipboard, screenshot.
#include "Compositor.h"
#include "Dialogs.h"
#include "MimeTypes.h"
#include "ParvelError.h"
#include "ParvelModel.h"
#include "ScreenshotTool.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QMimeDatabase>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>

namespace {

const QString kNoImageOnClipboard = QStringLiteral("No image found on the clipboard.");
const QString kCaptureFailed = QStringLiteral("Couldn't start screenshot capture.");

// Judged by the name's extension only, as file managers do.
bool hasImageExtension(const QString& path) {
    static const QMimeDatabase database;
    return database.mimeTypeForFile(path, QMimeDatabase::MatchExtension)
        .name()
        .startsWith(MimeTypes::imagePrefix);
}

// Encoded image bytes that the data carries, preferring PNG; empty when it carries none.
QByteArray encodedImage(const QMimeData& data) {
    if (data.hasFormat(MimeTypes::png))
        return data.data(MimeTypes::png);
    for (const QString& format : data.formats()) {
        if (format.startsWith(MimeTypes::imagePrefix))
            return data.data(format);
    }
    return {};
}

bool carriesImage(const QMimeData& data) {
    if (data.hasImage())
        return true;
    const QStringList formats = data.formats();
    return std::any_of(formats.begin(), formats.end(), [](const QString& format) {
        return format.startsWith(MimeTypes::imagePrefix);
    });
}

} // namespace

void ParvelModel::openFile(const QString& path) {
    if (std::optional<QImage> image = Compositor::load(path, Compositor::kMaxSide))
        start(*image);
    else
        setErrorMessage(ParvelError::loadFailed().description());
}

void ParvelModel::openImage(const QImage& image) {
    std::optional<QImage> bounded;
    if (!image.isNull())
        bounded = Compositor::normalize(image, Compositor::kMaxSide);
    if (bounded)
        start(*bounded);
    else
        setErrorMessage(ParvelError::loadFailed().description());
}

// Encoded bytes get the same guarded decoding as files: upright, sRGB, bounded.
void ParvelModel::openImageData(const QByteArray& bytes) {
    if (std::optional<QImage> image = Compositor::loadData(bytes, Compositor::kMaxSide))
        start(*image);
    else
        setErrorMessage(ParvelError::loadFailed().description());
}

bool ParvelModel::handleDrop(const QMimeData* data) {
    if (!data)
        return false;
    // Of several dragged items only the first counts; a file wins over image data.
    if (data->hasFormat(MimeTypes::uriList)) {
        const QList<QUrl> urls = data->urls();
        const QUrl first = urls.value(0);
        if (first.isLocalFile()) {
            const QString path = first.toLocalFile();
            queue([this, path] { openFile(path); });
            return true;
        }
        if (!first.isValid() && !carriesImage(*data)) {
            // A file list that names nothing readable.
            queue([this] { setErrorMessage(ParvelError::loadFailed().description()); });
            return true;
        }
        // A web link is not a file; it may still come with the image itself.
    }
    if (!carriesImage(*data))
        return false;
    // The drag's data is gone once the drop returns, so take the bytes now.
    QByteArray bytes = encodedImage(*data);
    QImage image;
    if (bytes.isEmpty())
        image = qvariant_cast<QImage>(data->imageData());
    queue([this, bytes, image] {
        if (!bytes.isEmpty())
            openImageData(bytes);
        else if (!image.isNull())
            openImage(image);
        else
            setErrorMessage(ParvelError::loadFailed().description());
    });
    return true;
}

void ParvelModel::chooseFile() {
    if (std::optional<QString> path = services_.dialogs->chooseImageFile())
        openFile(*path);
}

void ParvelModel::paste() {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (data && data->hasUrls()) {
        // File references only; the first one named like an image decides, whatever it holds.
        for (const QUrl& url : data->urls()) {
            if (url.isLocalFile() && hasImageExtension(url.toLocalFile())) {
                openFile(url.toLocalFile());
                return;
            }
        }
    }
    if (data && carriesImage(*data)) {
        const QImage image = qvariant_cast<QImage>(data->imageData());
        if (!image.isNull())
            openImage(image);
        else
            openImageData(encodedImage(*data));
        return;
    }
    setErrorMessage(ParvelError::failed(kNoImageOnClipboard).description());
}

QString ParvelModel::newCaptureFile() {
    // A directory of our own (mode 0700), so no other user can plant or read a capture.
    if (!captureDir_ || !captureDir_->isValid())
        captureDir_ =
            std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/parvel-XXXXXX"));
    if (!captureDir_->isValid())
        return {};
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return captureDir_->filePath(QStringLiteral("parvel-%1.png").arg(uuid));
}

void ParvelModel::takeScreenshot() {
    const QString file = newCaptureFile();
    if (file.isEmpty()) {
        setErrorMessage(ParvelError::failed(kCaptureFailed).description());
        return;
    }
    beginPending();
    const bool launched = services_.screenshots->launch(file, [this, file] {
        // Called on any thread: only queue the main-thread step from here.
        QMetaObject::invokeMethod(
            this,
            [this, file] {
                // The tool's exit status says nothing; the file tells whether a capture was made.
                if (QFile::exists(file))
                    openFile(file);
                QFile::remove(file);
                endPending();
            },
            Qt::QueuedConnection);
    });
    if (!launched) {
        QFile::remove(file);
        endPending();
        setErrorMessage(ParvelError::failed(kCaptureFailed).description());
    }
}

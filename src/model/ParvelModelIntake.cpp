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
#include <QFileInfo>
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
    if (data.hasFormat(MimeTypes::png)) {
        if (QByteArray png = data.data(MimeTypes::png); !png.isEmpty())
            return png;
    }
    for (const QString& format : data.formats()) {
        if (format.startsWith(MimeTypes::imagePrefix)) {
            if (QByteArray bytes = data.data(format); !bytes.isEmpty())
                return bytes;
        }
    }
    return {};
}

// An image made in this process (a QImage handed over as such), never bytes of another's:
// Qt would decode those through its own plugins.
QImage imageObject(const QMimeData& data) {
    const QStringList formats = data.formats();
    if (std::any_of(formats.begin(), formats.end(), [](const QString& format) {
            return format.startsWith(MimeTypes::imagePrefix);
        }))
        return {};
    return qvariant_cast<QImage>(data.imageData());
}

bool carriesImage(const QMimeData& data) {
    if (data.hasImage())
        return true;
    const QStringList formats = data.formats();
    return std::any_of(formats.begin(), formats.end(), [](const QString& format) {
        return format.startsWith(MimeTypes::imagePrefix);
    });
}

// Of several items only the first counts, and a file wins over image data. A file list that
// names nothing readable is still taken, to say so; a web link alone is not an image.
enum class Offer { nothing, file, unreadableList, imageData };

Offer offer(const QMimeData& data, QString* file = nullptr) {
    if (data.hasFormat(MimeTypes::uriList)) {
        const QUrl first = data.urls().value(0);
        if (first.isLocalFile()) {
            if (file)
                *file = first.toLocalFile();
            return Offer::file;
        }
        if (!first.isValid() && !carriesImage(data))
            return Offer::unreadableList;
    }
    return carriesImage(data) ? Offer::imageData : Offer::nothing;
}

} // namespace

bool ParvelModel::offersImage(const QMimeData* data) {
    try {
        return data && offer(*data) != Offer::nothing;
    } catch (...) {
        return false; // a foreign source that cannot even list what it has
    }
}

void ParvelModel::openFile(const QString& path) {
    decodeThenStart(
        [path](const Compositor::LoadOptions& options) {
            return Compositor::load(path, Compositor::kMaxSide, options);
        },
        QFileInfo(path).completeBaseName());
}

void ParvelModel::openImage(const QImage& image) {
    decodeThenStart([image](const Compositor::LoadOptions&) -> std::optional<QImage> {
        if (image.isNull())
            return std::nullopt;
        return Compositor::normalize(image, Compositor::kMaxSide);
    });
}

// Encoded bytes get the same guarded decoding as files: upright, sRGB, bounded.
void ParvelModel::openImageData(const QByteArray& bytes) {
    decodeThenStart([bytes](const Compositor::LoadOptions& options) {
        return Compositor::loadData(bytes, Compositor::kMaxSide, options);
    });
}

bool ParvelModel::handleDrop(const QMimeData* data) {
    if (!data)
        return false;
    // The drag's data is gone once the drop returns, so everything is read now; the model
    // changes only after the drop has returned.
    try {
        QString path;
        switch (offer(*data, &path)) {
        case Offer::nothing:
            return false;
        case Offer::file:
            queue([this, path] { openFile(path); });
            return true;
        case Offer::unreadableList:
            break;
        case Offer::imageData: {
            const QByteArray bytes = encodedImage(*data);
            const QImage image = bytes.isEmpty() ? imageObject(*data) : QImage();
            queue([this, bytes, image] {
                if (!bytes.isEmpty())
                    openImageData(bytes);
                else
                    openImage(image);
            });
            return true;
        }
        }
    } catch (...) {
        // A source whose data cannot be read offered an image all the same.
    }
    queue([this] { setErrorMessage(ParvelError::loadFailed().description()); });
    return true;
}

void ParvelModel::chooseFile() {
    if (!services_.dialogs)
        return;
    if (std::optional<QString> path = services_.dialogs->chooseImageFile())
        openFile(*path);
}

void ParvelModel::paste() {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    try {
        if (data && data->hasUrls()) {
            // File references only; the first one named like an image decides, whatever it
            // holds.
            for (const QUrl& url : data->urls()) {
                if (url.isLocalFile() && hasImageExtension(url.toLocalFile())) {
                    openFile(url.toLocalFile());
                    return;
                }
            }
        }
        if (data && carriesImage(*data)) {
            // The bytes first: an X11 clipboard would otherwise decode them itself, unguarded.
            const QByteArray bytes = encodedImage(*data);
            if (!bytes.isEmpty())
                openImageData(bytes);
            else
                openImage(imageObject(*data));
            return;
        }
    } catch (...) {
        setErrorMessage(ParvelError::loadFailed().description());
        return;
    }
    setErrorMessage(ParvelError::failed(kNoImageOnClipboard).description());
}

QString ParvelModel::privateDir() {
    // A directory of our own (mode 0700), so no other user can plant or read our files. Made
    // again when a cleaner of the temporary folder has taken it away meanwhile.
    if (!captureDir_ || !captureDir_->isValid() || !QFileInfo(captureDir_->path()).isDir())
        captureDir_ =
            std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/parvel-XXXXXX"));
    return captureDir_->isValid() ? captureDir_->path() : QString();
}

QString ParvelModel::newCaptureFile() {
    const QString dir = privateDir();
    if (dir.isEmpty())
        return {};
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return QDir(dir).filePath(QStringLiteral("parvel-%1.png").arg(uuid));
}

void ParvelModel::connectScreenshots() {
    ScreenshotTool* tool = services_.screenshots.get();
    if (!tool)
        return;
    connect(tool, &ScreenshotTool::captured, this, [this](const QString& file) {
        if (captureFile_.isEmpty() || file != captureFile_)
            return; // not the capture we asked for
        decodeThenStart([file](const Compositor::LoadOptions& options) {
            std::optional<QImage> image = Compositor::load(file, Compositor::kMaxSide, options);
            QFile::remove(file);
            return image;
        });
        endCapture();
    });
    connect(tool, &ScreenshotTool::cancelled, this, [this] {
        if (!captureFile_.isEmpty())
            QFile::remove(captureFile_);
        endCapture();
    });
    connect(tool, &ScreenshotTool::failed, this, [this](const QString& reason) {
        if (captureFile_.isEmpty())
            return;
        qWarning("Screenshot capture failed: %s", qUtf8Printable(reason));
        QFile::remove(captureFile_);
        endCapture();
        setErrorMessage(ParvelError::failed(kCaptureFailed).description());
    });
}

void ParvelModel::endCapture() {
    if (captureFile_.isEmpty())
        return;
    captureFile_.clear();
    emit captureEnded();
    endPending();
}

std::optional<QString> ParvelModel::screenshotHint() const {
    if (!services_.screenshots)
        return kCaptureFailed;
    return services_.screenshots->missingTool();
}

void ParvelModel::takeScreenshot() {
    if (!captureFile_.isEmpty())
        return; // one capture at a time: the tool is already asking the user
    const QString file = newCaptureFile();
    if (file.isEmpty() || !services_.screenshots) {
        setErrorMessage(ParvelError::failed(kCaptureFailed).description());
        return;
    }
    captureFile_ = file;
    beginPending();
    emit captureStarted();
    services_.screenshots->capture(file);
}

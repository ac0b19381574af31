// Handing the result out as PNG: to the clipboard, to a file, or dragged out.
#include "Compositor.h"
#include "Dialogs.h"
#include "MimeTypes.h"
#include "ParvelModel.h"
#include "Png.h"
#include "SubjectAnalysis.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>

namespace {

// The clipboard's PNG, handed over when a client asks for it: encoding takes a while for a
// large result and must not hold the panel. A client that asks before it is done waits.
class EncodedPngData final : public QMimeData {
public:
    explicit EncodedPngData(std::shared_future<std::optional<QByteArray>> png)
        : png_(std::move(png)) {}
    QStringList formats() const override { return {MimeTypes::png}; }
    bool hasFormat(const QString& type) const override { return type == MimeTypes::png; }

protected:
    QVariant retrieveData(const QString& type, QMetaType) const override {
        if (type != MimeTypes::png)
            return {};
        const std::optional<QByteArray>& bytes = png_.get();
        return bytes ? QVariant(*bytes) : QVariant();
    }

private:
    std::shared_future<std::optional<QByteArray>> png_;
};

} // namespace

std::shared_future<std::optional<QByteArray>> ParvelModel::resultPNG() {
    if (!result()) {
        std::promise<std::optional<QByteArray>> none;
        none.set_value(std::nullopt);
        return none.get_future().share();
    }
    if (pngKey_ != result_->cacheKey() || !png_.valid()) {
        auto promise = std::make_shared<std::promise<std::optional<QByteArray>>>();
        png_ = promise->get_future().share();
        pngKey_ = result_->cacheKey();
        pngEstimate_ = 0;
        if (rereading_.wanted && rereading_.analysis.valid() && original_ && restoreMask()) {
            // The second reading is on its way: what goes out is its cutout, as the result
            // will show it once it has landed and its estimate with it.
            rereading_.awaited = true;
            estimate_.awaited = true; // the cutout of the first, should the second fail
            startJob([promise, estimate = services_.estimate, reading = rereading_.analysis,
                      colours = estimate_.colours, stop = estimate_.stop, image = *original_,
                      first = *baseMask_, feather = feather_, background = backgroundColor()] {
                const std::atomic<bool> keepOn = false;
                std::optional<Mask> mask;
                if (const std::shared_ptr<const SubjectAnalysis> combined = reading.get()) {
                    try {
                        mask = combined->mask(std::nullopt);
                    } catch (...) {
                    }
                }
                std::optional<QImage> foreground;
                if (mask) {
                    foreground = estimate(image, *mask, keepOn);
                } else {
                    mask = first;
                    if (colours.valid())
                        foreground = colours.get();
                    if (!foreground && (!stop || stop->load()))
                        foreground = estimate(image, first, keepOn);
                }
                const std::optional<QImage> final =
                    Compositor::composite(foreground.value_or(image), *mask, feather, background);
                promise->set_value(final ? Png::encode(*final) : std::nullopt);
            });
        } else if (estimate_.colours.valid() && !estimate_.landed && original_ && restoreMask()) {
            // The result still shows the image's own colours; what goes out is the composite
            // with the estimate, waited for on the pool. Queued after the estimate's job, this
            // never holds a thread that job still needs.
            estimate_.awaited = true;
            pngEstimate_ = estimate_.number;
            startJob([promise, estimate = services_.estimate, colours = estimate_.colours,
                      stop = estimate_.stop, image = *original_, mask = *baseMask_,
                      feather = feather_, background = backgroundColor()] {
                std::optional<QImage> foreground = colours.get();
                if (!foreground && stop->load()) {
                    // Given up for a newer selection before this asked: made here.
                    const std::atomic<bool> keepOn = false;
                    foreground = estimate(image, mask, keepOn);
                }
                const std::optional<QImage> final =
                    Compositor::composite(foreground.value_or(image), mask, feather, background);
                promise->set_value(final ? Png::encode(*final) : std::nullopt);
            });
        } else {
            startJob([promise, image = *result_] { promise->set_value(Png::encode(image)); });
        }
    }
    return png_;
}

QString ParvelModel::exportName() const {
    if (sourceName_.isEmpty())
        return QStringLiteral("Parvel.png");
    return sourceName_ + QStringLiteral("-cutout.png");
}

void ParvelModel::copyPNG() {
    if (!result())
        return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setMimeData(new EncodedPngData(resultPNG()));
    flash(QStringLiteral("Copied to clipboard"));
}

void ParvelModel::savePNG() {
    if (!services_.dialogs || !result())
        return;
    // Encoding starts before the dialog opens: what is saved is the result as it was when
    // asked, and it is ready sooner.
    const std::shared_future<std::optional<QByteArray>> png = resultPNG();
    const std::optional<QString> path = services_.dialogs->choosePngDestination(exportName());
    if (!path)
        return;
    struct Written {
        bool encoded = false;
        std::optional<QString> error;
    };
    launch<Written>(
        [png, path = *path] {
            const std::optional<QByteArray>& bytes = png.get();
            if (!bytes)
                return Written{};
            return Written{true, Png::write(path, *bytes)};
        },
        [this, name = QFileInfo(*path).fileName()](Written written) {
            if (!written.encoded)
                return;
            if (written.error)
                setErrorMessage(*written.error);
            else
                flash(QStringLiteral("Saved ") + name);
        });
}

std::optional<QString> ParvelModel::writeExportFile() {
    const std::optional<QByteArray> png = resultPNG().get();
    const QString dir = privateDir();
    if (!png || dir.isEmpty())
        return std::nullopt;
    const QString path = QDir(dir).filePath(exportName());
    if (Png::write(path, *png))
        return std::nullopt;
    return path;
}

// Handing the result out as PNG: to the clipboard or to a file.
#include "Dialogs.h"
#include "MimeTypes.h"
#include "ParvelModel.h"
#include "Png.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>

std::optional<QByteArray> ParvelModel::encodeResult() const {
    return result_ ? Png::encode(*result_) : std::nullopt;
}

void ParvelModel::copyPNG() {
    const std::optional<QByteArray> png = encodeResult();
    if (!png)
        return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    auto* data = new QMimeData;
    data->setData(MimeTypes::png, *png);
    clipboard->setMimeData(data);
    flash(QStringLiteral("Copied to clipboard"));
}

void ParvelModel::savePNG() {
    if (!services_.dialogs)
        return;
    // Encoded before the dialog opens: what is saved is the result as it was when asked.
    const std::optional<QByteArray> png = encodeResult();
    if (!png)
        return;
    const std::optional<QString> path =
        services_.dialogs->choosePngDestination(QStringLiteral("Parvel.png"));
    if (!path)
        return;
    if (std::optional<QString> error = Png::write(*path, *png)) {
        setErrorMessage(*error);
        return;
    }
    flash(QStringLiteral("Saved ") + QFileInfo(*path).fileName());
}

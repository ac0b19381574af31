// Handing the result out as PNG: to the clipboard or to a file.
#include "Dialogs.h"
#include "MimeTypes.h"
#include "ParvelModel.h"

#include <QBuffer>
#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageWriter>
#include <QMimeData>
#include <QSaveFile>

std::optional<QByteArray> ParvelModel::encodeResult() const {
    if (!result_)
        return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(*result_))
        return std::nullopt;
    return bytes;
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
    // Encoded before the dialog opens: what is saved is the result as it was when asked.
    const std::optional<QByteArray> png = encodeResult();
    if (!png)
        return;
    const std::optional<QString> path =
        services_.dialogs->choosePngDestination(QStringLiteral("Parvel.png"));
    if (!path)
        return;
    // Written aside and renamed into place: an existing file is replaced whole or not at all.
    QSaveFile file(*path);
    if (!file.open(QIODevice::WriteOnly) || file.write(*png) != png->size() || !file.commit()) {
        setErrorMessage(file.errorString());
        return;
    }
    flash(QStringLiteral("Saved ") + QFileInfo(*path).fileName());
}

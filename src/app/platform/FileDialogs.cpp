#include "FileDialogs.h"

#include "MimeTypes.h"

#include <QApplication>
#include <QFileDialog>
#include <QImageReader>
#include <QWidget>

namespace {

// Brings the app forward and returns the window the dialog belongs to.
QWidget* frontWindow() {
    QWidget* window = QApplication::activeWindow();
    if (window) {
        window->raise();
        window->activateWindow();
    }
    return window;
}

std::optional<QString> run(QFileDialog& dialog) {
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

} // namespace

std::optional<QString> FileDialogs::chooseImageFile() {
    QFileDialog dialog(frontWindow());
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    QStringList types;
    for (const QByteArray& type : QImageReader::supportedMimeTypes())
        types << QString::fromLatin1(type);
    dialog.setMimeTypeFilters(types);
    // One filter for every image we read, rather than a long list to pick from.
    QStringList patterns;
    for (const QByteArray& suffix : QImageReader::supportedImageFormats())
        patterns << QStringLiteral("*.") + QString::fromLatin1(suffix);
    dialog.setNameFilter(QStringLiteral("Images (%1)").arg(patterns.join(u' ')));
    return run(dialog);
}

std::optional<QString> FileDialogs::choosePngDestination(const QString& proposedName) {
    QFileDialog dialog(frontWindow());
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setMimeTypeFilters({MimeTypes::png});
    dialog.setDefaultSuffix(QStringLiteral("png"));
    dialog.selectFile(proposedName);
    return run(dialog);
}

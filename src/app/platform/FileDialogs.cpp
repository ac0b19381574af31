/*
 * Lets the user pick an image to open or a PNG file to save to, in modal dialogs that start in the
 * folder used last. Both choosers set up a QFileDialog over the active window and hand it to
 * run(), which stores the folder of an accepted choice in the user's settings, where startFolder()
 * finds it next time. Cancelling gives nullopt and leaves the stored folder alone.
 */
#include "FileDialogs.h"

#include "Compositor.h"
#include "MimeTypes.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QWidget>

namespace {

const QString kLastFolder = QStringLiteral("dialogs/lastFolder");

QSettings settings() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("parvel"),
                     QStringLiteral("parvel"));
}

// Brings the app forward and returns the window the dialog belongs to.
QWidget* frontWindow() {
    // Null when none of our windows is active; the dialog then opens without a parent.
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
    const QString chosen = dialog.selectedFiles().constFirst();
    FileDialogs::rememberFolderOf(chosen);
    return chosen;
}

} // namespace

QString FileDialogs::startFolder() {
    const QString last = settings().value(kLastFolder).toString();
    // The stored folder may have been deleted or unmounted since, so it is checked on each use
    // before falling back to Pictures, then home.
    if (!last.isEmpty() && QFileInfo(last).isDir())
        return last;
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty() && QFileInfo(pictures).isDir())
        return pictures;
    return QDir::homePath();
}

void FileDialogs::rememberFolderOf(const QString& chosen) {
    // Keeps only the containing folder: /home/me/cat.png stores /home/me.
    settings().setValue(kLastFolder, QFileInfo(chosen).absolutePath());
}

std::optional<QString> FileDialogs::chooseImageFile() {
    QFileDialog dialog(frontWindow());
    dialog.setDirectory(startFolder());
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // One filter for every image we read, rather than a long list to pick from; what Qt's
    // own plugins read is not it.
    dialog.setNameFilter(QStringLiteral("Images (%1)").arg(Compositor::filePatterns().join(u' ')));
    return run(dialog);
}

std::optional<QString> FileDialogs::choosePngDestination(const QString& proposedName) {
    QFileDialog dialog(frontWindow());
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setMimeTypeFilters({MimeTypes::png});
    // Added when the typed name has no suffix: cat becomes cat.png.
    dialog.setDefaultSuffix(QStringLiteral("png"));
    dialog.setDirectory(startFolder());
    dialog.selectFile(proposedName);
    return run(dialog);
}

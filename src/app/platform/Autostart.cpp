#include "Autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace {

// Marks an entry as written by us, so that turning off never deletes one the user made.
const QString kOursKey = QStringLiteral("X-Parvel-Autostart");

QString tr(const char* text) {
    return QCoreApplication::translate("Autostart", text);
}

// The keys of the [Desktop Entry] group; empty when there is no readable file.
QHash<QString, QString> readEntry(const QString& path) {
    QHash<QString, QString> keys;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return keys;
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (inMainGroup && equals > 0)
            keys.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return keys;
}

bool startsAtLogin(const QHash<QString, QString>& entry) {
    return !entry.isEmpty() && entry.value(QStringLiteral("Hidden")) != QLatin1String("true") &&
           entry.value(QStringLiteral("X-GNOME-Autostart-enabled")) != QLatin1String("false");
}

bool isOurs(const QHash<QString, QString>& entry) {
    return entry.value(kOursKey) == QLatin1String("true");
}

bool fail(QString* error, const QString& text) {
    if (error)
        *error = text;
    return false;
}

// The escapes every string value of a desktop entry takes.
QString escapedValue(const QString& text) {
    QString value;
    for (const QChar c : text) {
        if (c == u'\\')
            value += QStringLiteral("\\\\");
        else if (c == u'\n')
            value += QStringLiteral("\\n");
        else if (c == u'\t')
            value += QStringLiteral("\\t");
        else if (c == u'\r')
            value += QStringLiteral("\\r");
        else
            value += c;
    }
    return value;
}

bool writeEntry(const QString& path, QString* error) {
    const QString program = QCoreApplication::applicationFilePath();
    if (program.isEmpty())
        return fail(error, tr("The path of the running program is not known."));
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir))
        return fail(error, tr("Cannot create the folder %1.").arg(dir));
    // Written beside it and renamed over it: a session starting meanwhile reads the old entry
    // or the new one, never half of one. The rename replaces the name itself: a parvel.desktop
    // that is a link is replaced, and what it pointed to is never written (QSaveFile would
    // write through it).
    QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
    const QByteArray text = Autostart::entryText(program).toUtf8();
    if (!file.open() || file.write(text) != text.size() || !file.flush() ||
        ::fsync(file.handle()) != 0)
        return fail(error, tr("Cannot write %1: %2").arg(path, file.errorString()));
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                        QFileDevice::ReadOther);
    if (::rename(QFile::encodeName(file.fileName()).constData(),
                 QFile::encodeName(path).constData()) != 0)
        return fail(error, tr("Cannot write %1: %2").arg(path, qt_error_string(errno)));
    file.setAutoRemove(false);
    return true;
}

} // namespace

namespace Autostart {

QString entryPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/parvel.desktop");
}

bool isEnabled() {
    return startsAtLogin(readEntry(entryPath()));
}

bool setEnabled(bool on, QString* error) {
    const QString path = entryPath();
    const QHash<QString, QString> entry = readEntry(path);
    if (on) {
        if (startsAtLogin(entry) && !isOurs(entry))
            return true;
        return writeEntry(path, error);
    }
    if (!startsAtLogin(entry) && !isOurs(entry))
        return true;
    if (!isOurs(entry))
        return fail(error, tr("%1 was not written by Parvel and is left as it is.").arg(path));
    QFile file(path);
    if (!file.remove())
        return fail(error, tr("Cannot remove %1: %2").arg(path, file.errorString()));
    return true;
}

QString entryText(const QString& program) {
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Parvel\n"
                          "Comment=Remove the background from an image, on this computer\n"
                          "Exec=%1\n"
                          // Skipped at login once the binary is gone, rather than failing.
                          "TryExec=%2\n"
                          "Icon=parvel\n"
                          "Terminal=false\n"
                          "StartupNotify=false\n"
                          "X-GNOME-Autostart-enabled=true\n"
                          "%3=true\n")
        .arg(execValue(program), escapedValue(program), kOursKey);
}

QString execValue(const QString& program) {
    // Launchers split Exec at these unless they are quoted.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool quote = program.isEmpty();
    for (const QChar c : program)
        quote = quote || reserved.contains(c);
    QString argument;
    if (quote)
        argument += u'"';
    for (const QChar c : program) {
        if (quote && QStringLiteral("\"`$\\").contains(c))
            argument += u'\\';
        argument += c;
        if (c == u'%') // a literal percent, not a field code
            argument += u'%';
    }
    if (quote)
        argument += u'"';
    return escapedValue(argument);
}

} // namespace Autostart

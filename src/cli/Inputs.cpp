/*
 * Turns command-line arguments into one flat list of images, in the order given. Files and "-"
 * pass through unchecked, while folders are searched by a single Walk shared by all arguments, so
 * that its set of visited folders spans them. A folder that gives nothing new adds a failure line
 * or, if already visited, is skipped silently.
 */
#include "Inputs.h"

#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QSet>

namespace {

// QDir matches name filters without regard to case, so *.jpg finds IMG.JPG too.
QStringList imagePatterns() {
    QStringList patterns;
    for (const QByteArray& suffix : QImageReader::supportedImageFormats())
        patterns << QStringLiteral("*.") + QString::fromLatin1(suffix);
    return patterns;
}

// Asked only within a folder: a cutout named as an argument is still taken.
bool isOurOutput(const QString& name) {
    return name.endsWith(QLatin1String(".cutout.png"), Qt::CaseInsensitive) ||
           name.endsWith(QLatin1String(".labels.png"), Qt::CaseInsensitive);
}

struct Walk {
    bool recursive = false;
    QStringList patterns = imagePatterns();
    QSet<QString> visited; // canonical folders
    QStringList images;

    void folder(const QString& path) {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        // This also ends the recursion when a link leads back to a parent folder.
        if (visited.contains(canonical))
            return;
        visited.insert(canonical);
        const QDir dir(path);
        for (const QFileInfo& file :
             dir.entryInfoList(patterns, QDir::Files | QDir::Readable, QDir::Name)) {
            if (!isOurOutput(file.fileName()))
                images << dir.filePath(file.fileName());
        }
        if (!recursive)
            return;
        for (const QString& sub : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
            folder(dir.filePath(sub));
    }
};

} // namespace

Inputs expandInputs(const QStringList& arguments, bool recursive) {
    Inputs inputs;
    Walk walk;
    walk.recursive = recursive;
    for (const QString& argument : arguments) {
        const QFileInfo file(argument);
        if (argument == QLatin1String("-") || !file.isDir()) {
            inputs.images << argument;
            continue;
        }
        if (walk.visited.contains(file.canonicalFilePath()))
            continue; // named twice, or inside one walked already
        // Listing a folder takes the read permission, reaching the files in it the execute one.
        if (!file.isReadable() || !file.isExecutable()) {
            inputs.failures << QStringLiteral("%1: Can't be opened").arg(argument);
            continue;
        }
        // The walk's list grows over all arguments; with 5 images there before and 8 after, mid(5)
        // takes this folder's 3.
        const qsizetype before = walk.images.size();
        walk.folder(argument);
        inputs.images << walk.images.mid(before);
        if (walk.images.size() > before)
            continue;
        const bool hasFolders =
            !QDir(argument).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty();
        inputs.failures << (recursive || !hasFolders
                                ? QStringLiteral("%1: No images in it").arg(argument)
                                : QStringLiteral("%1: No images in it (-r looks in its folders)")
                                      .arg(argument));
    }
    return inputs;
}

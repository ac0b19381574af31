// The real Open and Save dialogs (Qt's own, offscreen): where they start and what they
// remember. A timer stands in for the person, choosing a file in the dialog that is up.
#include "FileDialogs.h"
#include "TestMain.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

struct Seen {
    QString folder;
    QString name;   // the file name the dialog proposes
    QString filter; // the Open dialog's
};

// Answers the next dialog with `answer` (a path, or empty for Cancel), noting where it
// started.
void answerNextDialog(Seen& seen, const QString& answer) {
    QTimer::singleShot(0, [&seen, answer] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        seen.folder = dialog->directory().absolutePath();
        seen.filter = dialog->nameFilters().join(u'|');
        if (auto* edit = dialog->findChild<QLineEdit*>())
            seen.name = edit->text();
        if (answer.isEmpty()) {
            dialog->reject();
        } else {
            dialog->selectFile(answer);
            QMetaObject::invokeMethod(dialog, "accept");
        }
    });
}

} // namespace

class FileDialogsTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        QVERIFY(home.isValid() && config.isValid());
        qputenv("HOME", QFile::encodeName(home.path()));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
        QSettings(QSettings::NativeFormat, QSettings::UserScope, "parvel", "parvel").clear();
        QVERIFY(QDir(home.path()).mkpath("Pictures"));
        QVERIFY(QDir(home.path()).mkpath("elsewhere"));
    }

    void theFirstDialogStartsInPicturesAndTheNextWhereTheLastEnded() {
        const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
        QCOMPARE(FileDialogs::startFolder(), pictures);

        FileDialogs dialogs;
        const QString photo = home.filePath("elsewhere/photo.png");
        QVERIFY(QImage(4, 4, QImage::Format_RGB32).save(photo));
        Seen seen;
        answerNextDialog(seen, photo);
        QCOMPARE(dialogs.chooseImageFile(), std::optional<QString>(photo));
        QCOMPARE(seen.folder, pictures);
        // It offers what the app reads, not what Qt's plugins would: "Images (*.png ...)".
        const QStringList offered =
            seen.filter.mid(seen.filter.indexOf(u'(') + 1).chopped(1).split(u' ');
        for (const char* taken : {"*.png", "*.jpg", "*.webp", "*.heic", "*.avif", "*.jxl", "*.bmp"})
            QVERIFY2(offered.contains(QLatin1String(taken)), qPrintable(seen.filter));
        for (const char* refused : {"*.icns", "*.ico", "*.tga", "*.mng", "*.xpm"})
            QVERIFY2(!offered.contains(QLatin1String(refused)), qPrintable(seen.filter));

        // Save starts where Open ended, with the proposed name.
        answerNextDialog(seen, {});
        QCOMPARE(dialogs.choosePngDestination("photo-cutout.png"), std::nullopt);
        QCOMPARE(seen.folder, home.filePath("elsewhere"));
        QCOMPARE(seen.name, QStringLiteral("photo-cutout.png"));
        // A cancel changes nothing; a folder that has gone is not offered.
        QCOMPARE(FileDialogs::startFolder(), home.filePath("elsewhere"));
        QVERIFY(QDir(home.filePath("elsewhere")).removeRecursively());
        QCOMPARE(FileDialogs::startFolder(), pictures);
    }

private:
    QTemporaryDir home;
    QTemporaryDir config;
};

PARVEL_TEST_MAIN(FileDialogsTest)
#include "tst_file_dialogs.moc"

// "Start at Login": the autostart entry under a scratch XDG_CONFIG_HOME, as a session reads it.
#include "Autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// These read values back by the rules a launcher applies, written apart from the code under
// test so that the two check each other. First the escapes of any string value...
QString unescapeValue(const QString& value) {
    QString unescaped;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] == u'\\' && i + 1 < value.size()) {
            const QChar next = value[++i];
            unescaped += next == u'n'   ? QChar(u'\n')
                         : next == u't' ? QChar(u'\t')
                         : next == u'r' ? QChar(u'\r')
                         : next == u's' ? QChar(u' ')
                                        : next;
        } else {
            unescaped += value[i];
        }
    }
    return unescaped;
}

// ...then, for Exec, its quoting, into the one argument it should hold.
QString decodeExec(const QString& value) {
    const QString unescaped = unescapeValue(value);
    QString argument;
    bool quoted = false;
    for (qsizetype i = 0; i < unescaped.size(); ++i) {
        const QChar c = unescaped[i];
        if (c == u'"') {
            quoted = !quoted;
        } else if (quoted && c == u'\\' && i + 1 < unescaped.size()) {
            argument += unescaped[++i];
        } else if (c == u'%' && i + 1 < unescaped.size() && unescaped[i + 1] == u'%') {
            argument += c;
            ++i;
        } else if (!quoted && QStringLiteral(" \t\n\"'\\><~|&;$*?#()`").contains(c)) {
            return QStringLiteral("<unquoted %1>").arg(c); // would split or be expanded
        } else {
            argument += c;
        }
    }
    return quoted ? QStringLiteral("<unterminated quote>") : argument;
}

QString keyOf(const QByteArray& text, const QString& key) {
    for (const QByteArray& line : text.split('\n')) {
        if (line.startsWith(key.toUtf8() + '='))
            return QString::fromUtf8(line.mid(key.toUtf8().size() + 1));
    }
    return {};
}

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// desktop-file-validate's verdict: empty when it has nothing worse than a hint to say.
QString validate(const QString& path) {
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (tool.isEmpty())
        return QStringLiteral("desktop-file-validate is missing (Debian desktop-file-utils)");
    QProcess process;
    process.start(tool, {path});
    process.waitForFinished();
    const QString output =
        QString::fromLocal8Bit(process.readAllStandardOutput() + process.readAllStandardError());
    const bool bad =
        output.contains(QLatin1String("error:")) || output.contains(QLatin1String("warning:"));
    return process.exitCode() != 0 || bad ? output : QString();
}

// Root passes every permission check; without CAP_DAC_OVERRIDE it meets a folder's mode as
// any user does. Only the effective set of this thread changes, and it is restored.
class WithoutPermissionOverride {
public:
    WithoutPermissionOverride() {
        if (geteuid() != 0)
            return;
        if (syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        lowered_ = syscall(SYS_capset, &header_, lowered) == 0;
        if (!lowered_)
            failed_ = true;
    }
    ~WithoutPermissionOverride() {
        if (lowered_)
            syscall(SYS_capset, &header_, saved_);
    }
    bool failed() const { return failed_; }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool lowered_ = false;
    bool failed_ = false;
};

} // namespace

class AutostartTest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir config_;
    QString autostartDir() const { return config_.path() + QStringLiteral("/autostart"); }
    QStringList filesInAutostart() const {
        return QDir(autostartDir()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

private slots:
    void init() {
        QDir(autostartDir()).removeRecursively();
        QVERIFY(qputenv("XDG_CONFIG_HOME", config_.path().toUtf8()));
    }
    void cleanup() {
        // A failed case may leave the folder read-only, which the next could not clear.
        QFile::setPermissions(autostartDir(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void execQuotesWhatALauncherWouldRead_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain") << "/usr/bin/parvel"
                               << "/usr/bin/parvel";
        QTest::newRow("percent") << "/opt/100%/parvel"
                                 << "/opt/100%%/parvel";
        QTest::newRow("space") << "/home/a b/parvel"
                               << "\"/home/a b/parvel\"";
        // A backslash is escaped once inside the quotes and again as a string value.
        QTest::newRow("shell characters")
            << "/tmp/$x`y`\"z\"\\w/parvel"
            << "\"/tmp/\\\\$x\\\\`y\\\\`\\\\\"z\\\\\"\\\\\\\\w/parvel\"";
        QTest::newRow("tab and newline") << "/tmp/a\tb\nc/parvel"
                                         << "\"/tmp/a\\tb\\nc/parvel\"";
        QTest::newRow("quote and tilde") << "/home/o'neil/~/parvel"
                                         << "\"/home/o'neil/~/parvel\"";
    }
    void execQuotesWhatALauncherWouldRead() {
        QFETCH(QString, program);
        QFETCH(QString, exec);
        QCOMPARE(Autostart::execValue(program), exec);
        QCOMPARE(decodeExec(exec), program);
        const QByteArray text = Autostart::entryText(program).toUtf8();
        QCOMPARE(unescapeValue(keyOf(text, QStringLiteral("TryExec"))), program);

        const QString path = config_.path() + QStringLiteral("/quoting.desktop");
        write(path, text);
        QCOMPARE(validate(path), QString());
    }

    void onWritesAValidEntryForThisBinary() {
        QVERIFY(!Autostart::isEnabled());
        QCOMPARE(Autostart::entryPath(), autostartDir() + QStringLiteral("/parvel.desktop"));
        QString error;
        QVERIFY2(Autostart::setEnabled(true, &error), qPrintable(error));
        QVERIFY(Autostart::isEnabled());
        QCOMPARE(filesInAutostart(), QStringList{QStringLiteral("parvel.desktop")});

        const QByteArray text = contents(Autostart::entryPath());
        QCOMPARE(validate(Autostart::entryPath()), QString());
        const QString program = decodeExec(keyOf(text, QStringLiteral("Exec")));
        QCOMPARE(program, QCoreApplication::applicationFilePath());
        QVERIFY(QFileInfo(program).isAbsolute() && QFileInfo(program).isExecutable());
        QCOMPARE(unescapeValue(keyOf(text, QStringLiteral("TryExec"))), program);
        QCOMPARE(keyOf(text, QStringLiteral("Type")), QStringLiteral("Application"));
        QCOMPARE(keyOf(text, QStringLiteral("X-GNOME-Autostart-enabled")), QStringLiteral("true"));

        // Once more: still one entry, the same one.
        QVERIFY(Autostart::setEnabled(true, &error));
        QCOMPARE(contents(Autostart::entryPath()), text);
        QCOMPARE(filesInAutostart(), QStringList{QStringLiteral("parvel.desktop")});
    }

    void onReplacesAnOlderEntryOfOurs() {
        // Written by an earlier install elsewhere, then hidden by the session's settings.
        QByteArray old = Autostart::entryText(QStringLiteral("/old/place/parvel")).toUtf8();
        old += "Hidden=true\n";
        write(Autostart::entryPath(), old);
        QVERIFY(!Autostart::isEnabled());
        QVERIFY(Autostart::setEnabled(true));
        QVERIFY(Autostart::isEnabled());
        const QByteArray text = contents(Autostart::entryPath());
        QCOMPARE(decodeExec(keyOf(text, QStringLiteral("Exec"))),
                 QCoreApplication::applicationFilePath());
    }

    // parvel.desktop as a link to another file (a dotfiles folder, or one planted there): on
    // replaces the link with our entry; the file it pointed to is not written.
    void onReplacesALinkNeverItsTarget() {
        const QString target = config_.path() + QStringLiteral("/elsewhere.desktop");
        const QByteArray theirs = "[Desktop Entry]\nType=Application\nName=Other\nHidden=true\n";
        write(target, theirs);
        QDir().mkpath(autostartDir());
        QVERIFY(QFile::link(target, Autostart::entryPath()));
        QString error;
        QVERIFY2(Autostart::setEnabled(true, &error), qPrintable(error));
        QCOMPARE(contents(target), theirs);
        QVERIFY(!QFileInfo(Autostart::entryPath()).isSymLink());
        QVERIFY(Autostart::isEnabled());
        QCOMPARE(decodeExec(keyOf(contents(Autostart::entryPath()), QStringLiteral("Exec"))),
                 QCoreApplication::applicationFilePath());
        QCOMPARE(filesInAutostart(), QStringList{QStringLiteral("parvel.desktop")});
    }

    void offRemovesOnlyOurEntry() {
        QVERIFY(Autostart::setEnabled(true));
        QString error;
        QVERIFY2(Autostart::setEnabled(false, &error), qPrintable(error));
        QVERIFY(!QFile::exists(Autostart::entryPath()));
        QVERIFY(!Autostart::isEnabled());
        QVERIFY(Autostart::setEnabled(false, &error)); // already off

        // The user's own entry, with arguments of their choosing.
        const QByteArray users = "[Desktop Entry]\nType=Application\nName=Parvel\n"
                                 "Exec=parvel --their-flag\n";
        write(Autostart::entryPath(), users);
        QVERIFY(Autostart::isEnabled());
        QVERIFY(Autostart::setEnabled(true)); // it starts already: kept
        QCOMPARE(contents(Autostart::entryPath()), users);
        QVERIFY(!Autostart::setEnabled(false, &error));
        QVERIFY(error.contains(Autostart::entryPath()));
        QCOMPARE(contents(Autostart::entryPath()), users);

        // Disabled by the user: already off, and left as they wrote it.
        const QByteArray disabled = users + "X-GNOME-Autostart-enabled=false\n";
        write(Autostart::entryPath(), disabled);
        QVERIFY(!Autostart::isEnabled());
        QVERIFY(Autostart::setEnabled(false));
        QCOMPARE(contents(Autostart::entryPath()), disabled);
    }

    void failedWritesLeaveTheEntryAsItWas() {
        QString error;
        // The folder cannot be made: a file stands where it should be.
        write(autostartDir(), "not a folder");
        QVERIFY(!Autostart::setEnabled(true, &error));
        QVERIFY(error.contains(autostartDir()));
        QVERIFY(!Autostart::isEnabled());
        QVERIFY(QFile::remove(autostartDir()));

        // The disk fills up while the new entry is written: the old one stays, whole, and
        // nothing of the new one is left beside it.
        const QByteArray old = Autostart::entryText(QStringLiteral("/old/place/parvel")).toUtf8();
        write(Autostart::entryPath(), old);
        rlimit saved{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 16;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        error.clear();
        const bool written = Autostart::setEnabled(true, &error);
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);
        QVERIFY(!written);
        QVERIFY(error.contains(Autostart::entryPath()));
        QCOMPARE(contents(Autostart::entryPath()), old);
        QCOMPARE(filesInAutostart(), QStringList{QStringLiteral("parvel.desktop")});
    }

    void aReadOnlyFolderIsReported() {
        const QFile::Permissions readOnly = QFile::ReadOwner | QFile::ExeOwner;
        const QFile::Permissions writable = readOnly | QFile::WriteOwner;
        QVERIFY(QDir().mkpath(autostartDir()));
        QVERIFY(QFile::setPermissions(autostartDir(), readOnly));
        QString error;
        {
            WithoutPermissionOverride asAnyUser;
            if (asAnyUser.failed())
                QSKIP("running as root, and not allowed to give up its permission override");
            QVERIFY(!Autostart::setEnabled(true, &error));
            QVERIFY(error.contains(Autostart::entryPath()));
        }
        QCOMPARE(filesInAutostart(), QStringList());

        // Our entry in it cannot be removed, and is left whole.
        QVERIFY(QFile::setPermissions(autostartDir(), writable));
        QVERIFY(Autostart::setEnabled(true));
        const QByteArray ours = contents(Autostart::entryPath());
        QVERIFY(QFile::setPermissions(autostartDir(), readOnly));
        {
            WithoutPermissionOverride asAnyUser;
            error.clear();
            QVERIFY(!Autostart::setEnabled(false, &error));
            QVERIFY(error.contains(Autostart::entryPath()));
        }
        QVERIFY(QFile::setPermissions(autostartDir(), writable));
        QCOMPARE(contents(Autostart::entryPath()), ours);
        QVERIFY(Autostart::isEnabled());
    }
};

QTEST_GUILESS_MAIN(AutostartTest)
#include "autostart_test.moc"

// parvel-cut run as a user runs it: the real binary, the real model, real files.
#include "ModelSegmenter.h"
#include "ParvelModel.h"
#include "ScriptedServices.h"
#include "SubjectAnalysis.h"
#include "TestMain.h"
#include "TestSupport.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <algorithm>
#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Run {
    int status = -1;
    QString out, err;
};

// The rows are about the command line, not the model: one reading each unless a row asks for
// readings itself (under SSE4.1 two readings took the test past its time).
QStringList oneReadingUnlessGiven(QStringList arguments) {
    if (!std::any_of(arguments.begin(), arguments.end(),
                     [](const QString& a) { return a.startsWith(QLatin1String("--readings")); }))
        arguments.prepend(QStringLiteral("--readings=1"));
    return arguments;
}

// parvel-cut exactly as given, its default readings included.
Run cutAsGiven(const QStringList& arguments, const QString& workingDir = {},
               const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setWorkingDirectory(workingDir);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(PARVEL_CUT), arguments);
    process.waitForFinished(300000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

Run cut(const QStringList& arguments, const QString& workingDir = {},
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    return cutAsGiven(oneReadingUnlessGiven(arguments), workingDir, environment);
}

// parvel-cut with a terminal for all its output, as at a shell: the bar and the last line are
// drawn only there.
Run cutOnTerminal(const QStringList& arguments, const QString& workingDir) {
    QList<QByteArray> bytes{QByteArrayLiteral(PARVEL_CUT)};
    for (const QString& argument : oneReadingUnlessGiven(arguments))
        bytes << QFile::encodeName(argument);
    std::vector<char*> argv;
    for (QByteArray& argument : bytes)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const QByteArray dir = QFile::encodeName(workingDir);
    winsize size{24, 120, 0, 0};
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
    if (pid < 0)
        qFatal("forkpty failed");
    if (pid == 0) {
        if (chdir(dir.constData()) == 0)
            execv(argv[0], argv.data());
        _exit(127);
    }
    QByteArray out;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(terminal, buffer, sizeof buffer);
        if (got > 0)
            out.append(buffer, got);
        else if (got < 0 && errno == EINTR)
            continue;
        else
            break; // EIO once the child has closed its side
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(terminal);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, QString::fromUtf8(out), {}};
}

// What a terminal shows of each line: the text after the last return.
QStringList shownLines(const QString& output) {
    QStringList lines;
    for (QString line : output.split(QStringLiteral("\r\n"))) {
        line = line.mid(line.lastIndexOf(u'\r') + 1).remove(QStringLiteral("\033[K"));
        if (!line.isEmpty())
            lines << line;
    }
    return lines;
}

// An ancillary chunk whose checksum is wrong: the decoder warns and reads on.
QByteArray withBadAncillaryChunk(const QByteArray& png) {
    const QByteArray chunk =
        QByteArrayLiteral("pHYs") + QByteArray("\0\0\x0b\x13\0\0\x0b\x13\x01", 9);
    QByteArray length(4, 0);
    qToBigEndian(quint32(chunk.size() - 4), length.data());
    const qsizetype afterHeader = 8 + 25; // signature, IHDR
    return png.left(afterHeader) + length + chunk + QByteArray(4, 0) + png.mid(afterHeader);
}

QImage read(const QString& path) {
    return QImage(path).convertToFormat(QImage::Format_RGBA8888);
}

QString copy(const QString& fixture, const QDir& to, const QString& name) {
    const QString path = to.filePath(name);
    QFile::copy(TestSupport::fixture(fixture), path);
    return path;
}

QString writeFile(const QDir& to, const QString& name, const QByteArray& bytes) {
    QFile file(to.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(file.fileName()));
    return file.fileName();
}

QJsonObject infoLine(const QString& out, int line = 0) {
    return QJsonDocument::fromJson(out.split('\n').value(line).toUtf8()).object();
}

QRect boxOf(const QJsonObject& subject) {
    const QJsonArray box = subject["box"].toArray();
    return {box[0].toInt(), box[1].toInt(), box[2].toInt(), box[3].toInt()};
}

} // namespace

class CliTest : public QObject {
    Q_OBJECT
private slots:
    // Under a lesser instruction set (the ISA stages) only the rows about what the engine
    // gives run again: the command line's manners are the same under every one, and running
    // them again there took the test close to its bound on two cores.
    void init() {
        static const QSet<QByteArray> aboutTheEngine{"infoSubjectAndBackgroundOnTwoCoins",
                                                     "everyEngineTheSameCutout",
                                                     "sameSettingsSamePixelsAsTheApp"};
        if (qEnvironmentVariableIsSet("ONEDNN_MAX_CPU_ISA") &&
            !aboutTheEngine.contains(QTest::currentTestFunction()))
            QSKIP("About the command line, the same under every instruction set");
    }
    void usageErrors_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("no input") << QStringList{} << "no input images";
        QTest::newRow("unknown option") << QStringList{"--fast", "a.png"} << "unknown option";
        QTest::newRow("feather too big")
            << QStringList{"--feather", "21", "a.png"} << "invalid feather '21'";
        QTest::newRow("feather not a number")
            << QStringList{"--feather=soft", "a.png"} << "invalid feather";
        QTest::newRow("background name")
            << QStringList{"--background", "Clear", "a.png"} << "invalid background 'Clear'";
        QTest::newRow("background hex")
            << QStringList{"--background", "#12345", "a.png"} << "invalid background";
        QTest::newRow("subject zero")
            << QStringList{"--subject", "0", "a.png"} << "invalid subject '0'";
        QTest::newRow("max side") << QStringList{"--max-side", "-5", "a.png"} << "invalid max-side";
        QTest::newRow("engine") << QStringList{"--engine=gpu", "a.png"} << "invalid engine 'gpu'";
        QTest::newRow("readings") << QStringList{"--readings=3", "a.png"} << "invalid readings '3'";
        QTest::newRow("value missing") << QStringList{"a.png", "-o"} << "option '-o' needs a value";
        QTest::newRow("value given to a flag")
            << QStringList{"--force=yes", "a.png"} << "option '--force' takes no value";
    }
    void usageErrors() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const Run run = cut(arguments, dir.path());
        QCOMPARE(run.status, 2);
        QVERIFY2(run.err.startsWith("parvel-cut: " + message), qPrintable(run.err));
        QVERIFY(run.err.contains("Try 'parvel-cut --help'"));
        QVERIFY(run.out.isEmpty());
        QVERIFY(QDir(dir.path()).isEmpty());
    }

    void helpAndVersion() {
        const Run help = cut({"--help"});
        QCOMPARE(help.status, 0);
        QVERIFY(help.out.startsWith("Usage: parvel-cut [OPTION]... IMAGE...\n"));
        for (const char* option :
             {"--output", "--feather", "--background", "--subject", "--max-side", "--info",
              "--labels", "--force", "--recursive", "--verbose", "--engine", "--version"})
            QVERIFY2(help.out.contains(option), option);
        const Run version = cut({"--version"});
        QCOMPARE(version.status, 0);
        QVERIFY(version.out.startsWith("parvel-cut "));
    }

    // A bad file among good ones fails alone; outputs go where asked, inputs are never touched.
    void aBatchWithABadFile() {
        QTemporaryDir dir;
        const QDir in(dir.filePath("in")), out(dir.filePath("out"));
        QDir().mkpath(in.path());
        const QString coffee = copy("coffee.jpg", in, "coffee.jpg");
        const QString rocket = copy("rocket.jpg", in, "rocket.jpg");
        const QString bad = writeFile(in, "broken.png", "this is text, not a picture\n");
        const QByteArray coffeeBytes = [&] {
            QFile f(coffee);
            f.open(QIODevice::ReadOnly);
            return f.readAll();
        }();

        const Run run = cut({"-o", out.path(), coffee, bad, rocket});
        QCOMPARE(run.status, 1);
        QCOMPARE(run.err, "parvel-cut: " + bad + ": Not an image\n");
        QVERIFY(run.out.isEmpty()); // no --info, no progress bar off a terminal
        QCOMPARE(out.entryList(QDir::Files),
                 (QStringList{"coffee.cutout.png", "rocket.cutout.png"}));
        for (const QString& name : {QString("coffee"), QString("rocket")}) {
            const QImage cutout = read(out.filePath(name + ".cutout.png"));
            QCOMPARE(cutout.size(), QSize(480, 320));
            // The corners are background (the model's soft edge may leave a trace there).
            QVERIFY(qAlpha(cutout.pixel(0, 0)) < 8);
            QVERIFY(qAlpha(cutout.pixel(479, 0)) < 8);
        }
        QFile again(coffee);
        again.open(QIODevice::ReadOnly);
        QCOMPARE(again.readAll(), coffeeBytes);

        // Existing outputs are kept unless --force.
        const QDateTime before = QFileInfo(out.filePath("coffee.cutout.png")).lastModified();
        const Run second = cut({"-o", out.path(), coffee});
        QCOMPARE(second.status, 1);
        QVERIFY2(second.err.contains("exists (use --force"), qPrintable(second.err));
        QCOMPARE(QFileInfo(out.filePath("coffee.cutout.png")).lastModified(), before);
        QCOMPARE(cut({"-o", out.path(), "--force", coffee}).status, 0);
    }

    // A batch is decoded, read, split and written in overlapping steps where there are cores
    // for it (six or more) and one after another below; either way each cutout is the one its
    // image gives alone, and a file that fails in the middle holds up nothing.
    void aBatchGivesWhatEachImageGivesAlone() {
        cpu_set_t all;
        CPU_ZERO(&all);
        QCOMPARE(sched_getaffinity(0, sizeof(all), &all), 0);
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu)
            if (CPU_ISSET(cpu, &all))
                CPU_SET(cpu, &two);

        QTemporaryDir dir;
        const QDir in(dir.filePath("in"));
        QDir().mkpath(in.path());
        const QStringList names{"coffee", "rocket", "coins"};
        const QStringList inputs{copy("coffee.jpg", in, "coffee.jpg"),
                                 copy("rocket.jpg", in, "rocket.jpg"),
                                 copy("coins-pair.png", in, "coins.png")};
        const QString bad = writeFile(in, "broken.png", "this is text, not a picture\n");
        QHash<QString, QImage> alone;
        for (int i = 0; i < names.size(); ++i) {
            const QString out = dir.filePath("alone");
            QCOMPARE(cut({"-o", out, inputs[i]}).status, 0);
            alone[names[i]] = read(QDir(out).filePath(names[i] + ".cutout.png"));
            QVERIFY(!alone[names[i]].isNull());
        }

        const auto batch = [&](const char* label, const cpu_set_t* cores) {
            const QString out = dir.filePath(label);
            QProcess process;
            if (cores)
                process.setChildProcessModifier(
                    [cores] { sched_setaffinity(0, sizeof(cpu_set_t), cores); });
            process.start(QStringLiteral(PARVEL_CUT),
                          {"--readings=1", "-o", out, inputs[0], bad, inputs[1], inputs[2]});
            QVERIFY(process.waitForFinished(300000));
            QCOMPARE(process.exitCode(), 1);
            QCOMPARE(QString::fromUtf8(process.readAllStandardError()),
                     "parvel-cut: " + bad + ": Not an image\n");
            for (const QString& name : names)
                QVERIFY2(read(QDir(out).filePath(name + ".cutout.png")) == alone[name],
                         qPrintable(QStringLiteral("%1 differs on %2").arg(name, label)));
        };
        batch("two-cores", &two);
        if (QTest::currentTestFailed())
            return;
        if (CPU_COUNT(&all) < 6)
            QSKIP("Fewer than six cores here: the overlapping steps were not run");
        batch("all-cores", nullptr);
    }

    // Each input that cannot be read says why, where the decoder knows.
    void whyAnInputCannotBeRead() {
        QTemporaryDir dir;
        const QDir in(dir.path());
        QFile coins(TestSupport::fixture("coins-pair.png"));
        coins.open(QIODevice::ReadOnly);
        const QByteArray png = coins.readAll();
        // An icon whose directory says 16x16, holding a PNG that declares 12000x12000.
        QByteArray icon("\0\0\x01\0\x01\0\x10\x10\0\0\x01\0\x20\0", 14);
        QByteArray sizeAndOffset(8, 0);
        qToLittleEndian(quint32(png.size()), sizeAndOffset.data());
        qToLittleEndian(quint32(22), sizeAndOffset.data() + 4);
        QByteArray large = png;
        qToBigEndian(quint32(12000), large.data() + 16);
        qToBigEndian(quint32(12000), large.data() + 20);
        quint32 crc = 0xFFFFFFFFu; // of the header chunk, made right again
        for (const char byte : large.mid(12, 17)) {
            crc ^= quint8(byte);
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        qToBigEndian(~crc, large.data() + 29);
        const QList<std::pair<QString, QString>> cases = {
            // A folder's failure is known before any image is read.
            {[&] {
                 in.mkdir("empty");
                 return in.filePath("empty");
             }(),
             "No images in it"},
            {in.filePath("missing.png"), "No such file"},
            {"/dev/zero", "Not a regular file"},
            {writeFile(in, "notes.png", "Not an image at all.\n"), "Not an image"},
            {writeFile(in, "cut.png", png.left(png.size() / 2)), "Cut short"},
            {writeFile(in, "large.ico", icon + sizeAndOffset + large), "Not an image"},
            {writeFile(in, "huge.png", large),
             "12000x12000 is larger than the 100-megapixel limit"},
        };
        QStringList inputs;
        QString expected;
        for (const auto& [input, reason] : cases) {
            inputs << input;
            expected += "parvel-cut: " + input + ": " + reason + "\n";
        }
        const Run run = cut(inputs, dir.path());
        QCOMPARE(run.status, 1);
        // libpng writes its own complaint and its newline apart, from the decoding thread, so
        // one of our lines may follow it on the same line.
        QStringList ours;
        for (const QString& line : run.err.split('\n')) {
            const qsizetype at = line.indexOf(QStringLiteral("parvel-cut: "));
            if (at >= 0)
                ours << line.mid(at);
        }
        QVERIFY2(ours.join('\n') + '\n' == expected, qPrintable(run.err));
        QCOMPARE(in.entryList(QDir::Files),
                 (QStringList{"cut.png", "huge.png", "large.ico", "notes.png"}));
    }

    // An SVG with text needs fonts, and so a GUI application, even with no display at all;
    // the images on either side of it are cut out whatever becomes of it.
    void anSvgWithTextAmongPhotographs() {
        QTemporaryDir dir;
        const QDir in(dir.filePath("in")), out(dir.filePath("out"));
        QDir().mkpath(in.path());
        const QString coffee = copy("coffee.jpg", in, "coffee.jpg");
        const QString rocket = copy("rocket.jpg", in, "rocket.jpg");
        const QString svg = writeFile(
            in, "label.svg",
            "<svg xmlns='http://www.w3.org/2000/svg' width='120' height='80'><rect x='20' y='20' "
            "width='80' height='40' fill='red'/><text x='30' y='45'>Parvel</text></svg>");
        const QString bad = writeFile(in, "broken.png", "this is text, not a picture\n");
        QProcessEnvironment headless = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            headless.remove(name);

        const Run run = cut({"-o", out.path(), coffee, svg, bad, rocket}, {}, headless);
        QCOMPARE(run.status, 1);
        QVERIFY2(run.err.endsWith("parvel-cut: " + bad + ": Not an image\n"), qPrintable(run.err));
        QCOMPARE(out.entryList(QDir::Files),
                 (QStringList{"coffee.cutout.png", "label.cutout.png", "rocket.cutout.png"}));
        QCOMPARE(read(out.filePath("rocket.cutout.png")).size(), QSize(480, 320));
        QCOMPARE(read(out.filePath("label.cutout.png")).size(), QSize(120, 80));
    }

    // The same folder named twice, once through a link: with --force the second input's
    // cutout would overwrite the first's, which this run wrote.
    void aSymlinkedFolderDoesNotHideTheSameOutput() {
        QTemporaryDir dir;
        const QDir real(dir.filePath("real"));
        QDir().mkpath(real.path());
        QVERIFY(QFile::link(real.path(), dir.filePath("link")));
        const QString first = copy("coins-pair.png", real, "shot.png");
        const QString second = copy("coffee.jpg", real, "shot.jpg");
        const QString throughLink = dir.filePath("link/shot.jpg");
        const Run run = cut({"--force", first, throughLink});
        QCOMPARE(run.status, 1);
        QVERIFY2(run.err.contains("was already written by this run"), qPrintable(run.err));
        // The first cutout is the first input's: the coins' size, not the coffee's.
        QCOMPARE(read(real.filePath("shot.cutout.png")).size(), QSize(144, 95));
        QVERIFY(QFileInfo::exists(second));
    }

    // A file name that is not UTF-8 is still the file: parvel-cut takes its arguments as
    // bytes. The shell hands the bytes over as they are (QProcess would encode them).
    void aFileNameThatIsNotUtf8() {
        QTemporaryDir dir;
        const QByteArray name = QFile::encodeName(dir.path()) + "/caf\xE9.png";
        QFile source(TestSupport::fixture("coins-pair.png"));
        QVERIFY(source.open(QIODevice::ReadOnly));
        const QByteArray png = source.readAll();
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        // QDir cannot name it to remove it.
        const auto remove = qScopeGuard([&] { ::unlink(name.constData()); });
        QCOMPARE(::write(fd, png.constData(), size_t(png.size())), ssize_t(png.size()));
        ::close(fd);
        QProcess process;
        process.start("/bin/sh",
                      {"-c",
                       "exec \"$0\" --readings=1 --info -o \"$2\" \"$1\"$(printf '\\351').png",
                       QStringLiteral(PARVEL_CUT), dir.filePath("caf"), dir.filePath("out")});
        QVERIFY(process.waitForFinished(300000));
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QVERIFY2(process.exitCode() == 0, qPrintable(err));
        const QJsonObject info = infoLine(QString::fromUtf8(process.readAllStandardOutput()));
        QCOMPARE(info["width"].toInt(), 144);
        QVERIFY(QFileInfo::exists(info["output"].toString()));
    }

    void anOutputThatWouldOverwriteAnInputIsRefused() {
        QTemporaryDir dir;
        const QString photo = copy("coffee.jpg", QDir(dir.path()), "shot.jpg");
        // shot.jpg's cutout would be named like this existing input.
        const QString other = copy("rocket.jpg", QDir(dir.path()), "shot.cutout.png");
        const QDateTime before = QFileInfo(other).lastModified();
        const Run run = cut({"--force", photo, other});
        QCOMPARE(run.status, 1);
        QVERIFY2(run.err.contains("is an input"), qPrintable(run.err));
        QCOMPARE(QFileInfo(other).lastModified(), before);
        QVERIFY(QFileInfo::exists(dir.filePath("shot.cutout.cutout.png")));
    }

    // Every output is claimed before the first analysis: what is refused is said before any
    // image has been analysed, and the images whose outputs may be written still are.
    void outputsAreCheckedBeforeTheFirstAnalysis_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("an output exists") << "exists"
                                          << "exists (use --force to overwrite it)";
        QTest::newRow("a read-only folder") << "read-only"
                                            << "can't be written into";
        QTest::newRow("a folder nobody writes into") << "proc"
                                                     << "/proc can't be written into";
        QTest::newRow("a file for the folder") << "file"
                                               << "notes.txt is not a folder";
        QTest::newRow("a folder under a file") << "under a file"
                                               << "notes.txt is not a folder";
    }
    void outputsAreCheckedBeforeTheFirstAnalysis() {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QDir top(dir.path()), locked(dir.filePath("locked"));
        top.mkdir("locked");
        const QString coffee = copy("coffee.jpg", top, "coffee.jpg");
        const QString notes = writeFile(top, "notes.txt", "not a folder\n");
        QStringList arguments{"--info"};
        QString refused = coffee;
        if (kind == "exists") {
            // Refused after one whose output may be written.
            refused = copy("rocket.jpg", top, "rocket.jpg");
            writeFile(top, "rocket.cutout.png", "kept\n");
            arguments << "-o" << top.path() << coffee << refused;
        } else {
            // The one folder for every output: nothing is written, nothing is analysed.
            QString folder = kind == "proc" ? "/proc/parvel" : notes + "/cutouts";
            if (kind == "file") {
                folder = notes;
            } else if (kind == "read-only") {
                if (geteuid() == 0)
                    QSKIP("root writes into a folder whatever its permissions");
                QFile::setPermissions(locked.path(), QFile::ReadOwner | QFile::ExeOwner);
                folder = locked.path();
            }
            arguments << "-o" << folder << coffee;
        }

        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(PARVEL_CUT), oneReadingUnlessGiven(arguments));
        QVERIFY(process.waitForFinished(300000));
        QFile::setPermissions(locked.path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(process.exitCode(), 1);
        const QStringList lines = QString::fromUtf8(process.readAll()).split('\n');
        // The refusal first, then what it printed for it under --info; an analysis after.
        QVERIFY2(lines[0].startsWith("parvel-cut: " + refused + ": ") && lines[0].contains(message),
                 qPrintable(lines.join('\n')));
        QCOMPARE(infoLine(lines[1])["input"].toString(), refused);
        QVERIFY(!infoLine(lines[1]).contains("width"));
        if (refused != coffee) {
            QCOMPARE(infoLine(lines[2])["output"].toString(),
                     QFileInfo(coffee).dir().filePath("coffee.cutout.png"));
            QVERIFY(QFileInfo::exists(QFileInfo(coffee).dir().filePath("coffee.cutout.png")));
        }
        const QStringList cutouts = kind == "exists"
                                        ? QStringList{"coffee.cutout.png", "rocket.cutout.png"}
                                        : QStringList{};
        QCOMPARE(top.entryList({"*.cutout.png"}, QDir::Files), cutouts);
        QVERIFY(locked.entryList({"*.cutout.png"}).isEmpty());
        if (kind == "exists") {
            QFile kept(top.filePath("rocket.cutout.png"));
            QVERIFY(kept.open(QIODevice::ReadOnly));
            QCOMPARE(kept.readAll(), "kept\n");
        }
    }

    // A folder stands for the images in it; -r goes into its subfolders, and a link back up
    // or a second way into one does not make an image come twice.
    void foldersStandForTheirImages_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("inputs");
        QTest::addColumn<QString>("failure");
        QTest::newRow("a folder") << QStringList{"top"} << QStringList{"top/a.png", "top/c.jpg"}
                                  << QString();
        QTest::newRow("recursive")
            << QStringList{"-r", "top"}
            << QStringList{"top/a.png", "top/c.jpg", "top/link/d.png", "top/sub/b.png"}
            << QString();
        QTest::newRow("a folder named twice and a file in it")
            << QStringList{"top", "top/a.png", "top/"}
            << QStringList{"top/a.png", "top/c.jpg", "top/a.png"} << QString();
        QTest::newRow("only subfolders") << QStringList{"top/empty"} << QStringList{}
                                         << "top/empty: No images in it (-r looks in its folders)";
        QTest::newRow("nothing below")
            << QStringList{"-r", "top/empty"} << QStringList{} << "top/empty: No images in it";
    }
    void foldersStandForTheirImages() {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, inputs);
        QFETCH(QString, failure);
        QTemporaryDir dir;
        const QDir top(dir.filePath("top"));
        QDir().mkpath(top.filePath("sub/deeper"));
        QDir().mkpath(top.filePath("empty/nothing"));
        copy("coins-pair.png", top, "a.png");
        copy("coffee.jpg", top, "c.jpg");
        copy("coins-pair.png", top, "a.cutout.png"); // an earlier run's
        writeFile(top, "notes.txt", "no image\n");
        copy("coins-pair.png", QDir(top.filePath("sub")), "b.png");
        copy("coins-pair.png", QDir(top.filePath("sub/deeper")), "d.png");
        QVERIFY(QFile::link("../..", top.filePath("sub/deeper/up"))); // a loop
        QVERIFY(QFile::link("sub/deeper", top.filePath("link")));     // walked before sub
        // --info alone: each image is analysed and described, nothing is written.
        const Run run = cut(QStringList{"--info"} + arguments, dir.path());
        QCOMPARE(run.status, failure.isEmpty() ? 0 : 1);
        QCOMPARE(run.err, failure.isEmpty() ? QString() : "parvel-cut: " + failure + "\n");
        QStringList analysed;
        for (const QString& line : run.out.split('\n', Qt::SkipEmptyParts)) {
            const QJsonObject info = QJsonDocument::fromJson(line.toUtf8()).object();
            analysed << QDir::cleanPath(info["input"].toString());
            QVERIFY2(info.contains("subjects") && !info.contains("output"), qPrintable(line));
        }
        QCOMPARE(analysed, inputs);
    }

    // --info alone only looks, whatever is beside the image; with -o it writes and says so.
    void infoWritesOnlyWithAnOutputFolder_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("written"); // into out/
        QTest::newRow("alone") << QStringList{"--info"} << QStringList{};
        QTest::newRow("labels") << QStringList{"--info", "--labels"} << QStringList{};
        QTest::newRow("into a folder")
            << QStringList{"--info", "-o", "out"} << QStringList{"coins.cutout.png"};
        QTest::newRow("labels into a folder")
            << QStringList{"--info", "--labels", "-o", "out"}
            << QStringList{"coins.cutout.png", "coins.labels.png"};
    }
    void infoWritesOnlyWithAnOutputFolder() {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, written);
        QTemporaryDir dir;
        const QDir top(dir.path());
        copy("coins-pair.png", top, "coins.png");
        writeFile(top, "coins.cutout.png", "an earlier cutout\n"); // neither refused nor touched
        const Run run = cut(arguments + QStringList{"coins.png"}, dir.path());
        QVERIFY2(run.status == 0, qPrintable(run.err));
        QCOMPARE(top.entryList(QDir::Files), (QStringList{"coins.cutout.png", "coins.png"}));
        QCOMPARE(QDir(top.filePath("out")).entryList(QDir::Files), written);
        const QJsonObject info = infoLine(run.out);
        QCOMPARE(info["subjects"].toArray().size(), 2);
        QCOMPARE(info["output"].toString(),
                 written.isEmpty() ? QString() : QStringLiteral("out/coins.cutout.png"));
        QCOMPARE(info.contains("labels"), written.size() == 2);
    }

    // On a terminal: a bar, what the image libraries say only with --verbose and then on a
    // line of its own, never inside the bar's, and a last line that counts.
    void onATerminal_data() {
        QTest::addColumn<bool>("verbose");
        QTest::newRow("quiet") << false;
        QTest::newRow("verbose") << true;
    }
    void onATerminal() {
        QFETCH(bool, verbose);
        QTemporaryDir dir;
        const QDir top(dir.path());
        QFile coins(TestSupport::fixture("coins-pair.png"));
        QVERIFY(coins.open(QIODevice::ReadOnly));
        writeFile(top, "warns.png", withBadAncillaryChunk(coins.readAll()));
        copy("coins-pair.png", top, "coins.png");
        writeFile(top, "broken.png", "this is text, not a picture\n");
        QStringList arguments{"warns.png", "broken.png", "coins.png"};
        if (verbose)
            arguments.prepend("--verbose");

        const Run run = cutOnTerminal(arguments, dir.path());
        QCOMPARE(run.status, 1);
        QVERIFY2(run.out.contains("[##########....................] 1/3 broken.png"),
                 qPrintable(run.out));
        const QStringList lines = shownLines(run.out);
        QCOMPARE(lines.last(), "2 written, 1 failed");
        QVERIFY(lines.contains("parvel-cut: broken.png: Not an image"));
        // The warning is a line as the terminal shows it, however the bar was drawn before it.
        QCOMPARE(lines.contains("pHYs: CRC error"), verbose);
        QCOMPARE(run.out.contains("CRC error"), verbose);
        QCOMPARE(top.entryList({"*.cutout.png"}),
                 (QStringList{"coins.cutout.png", "warns.cutout.png"}));
    }

    // --info describes the subjects; --subject keeps one; --background fills behind it.
    void infoSubjectAndBackgroundOnTwoCoins() {
        QTemporaryDir dir;
        const QString coins = copy("coins-pair.png", QDir(dir.path()), "coins.png");
        // Into a folder that does not exist yet: it is made before the labels are written.
        const QString fresh = dir.filePath("new/folder");
        const Run made = cut({"--labels", "-o", fresh, coins});
        QCOMPARE(made.status, 0);
        QVERIFY(QFileInfo::exists(fresh + "/coins.labels.png"));
        QVERIFY(QFileInfo::exists(fresh + "/coins.cutout.png"));

        const Run all = cutAsGiven({"--info", "--labels", "-o", dir.path(), coins});
        QCOMPARE(all.status, 0);
        const QJsonObject info = infoLine(all.out);
        QCOMPARE(info["input"].toString(), coins);
        QCOMPARE(info["width"].toInt(), 144);
        QCOMPARE(info["height"].toInt(), 95);
        QCOMPARE(info["output"].toString(), dir.filePath("coins.cutout.png"));
        QCOMPARE(info["labels"].toString(), dir.filePath("coins.labels.png"));
        // Two readings by default, and they agree on two coins; a single one has no agreement.
        QVERIFY2(info["agreement"].toDouble() >= SubjectAnalysis::kAgreementBound &&
                     info["agreement"].toDouble() <= 1.0,
                 qPrintable(all.out));
        const Run single = cut({"--info", "--readings=1", "-o", fresh, "--force", coins});
        QCOMPARE(single.status, 0);
        QVERIFY2(!infoLine(single.out).contains("agreement"), qPrintable(single.out));
        const QJsonArray subjects = info["subjects"].toArray();
        QCOMPARE(subjects.size(), 2);
        QCOMPARE(subjects[0].toObject()["label"].toInt(), 1);
        QCOMPARE(subjects[1].toObject()["label"].toInt(), 2);
        QVERIFY(subjects[0].toObject()["area"].toInt() >= subjects[1].toObject()["area"].toInt());
        const QRect first = boxOf(subjects[0].toObject()), second = boxOf(subjects[1].toObject());
        QVERIFY(!first.intersects(second));
        // The labels file holds each subject's number inside its box.
        const QImage labels(dir.filePath("coins.labels.png"));
        QCOMPARE(labels.format(), QImage::Format_Indexed8);
        QCOMPARE(labels.pixelIndex(first.center()), 1);
        QCOMPARE(labels.pixelIndex(second.center()), 2);
        QCOMPARE(labels.pixelIndex(0, 0), 0);

        const Run one = cut({"--force", "--subject=2", "--background=#FF000080", coins});
        QCOMPARE(one.status, 0);
        const QImage cutout = read(dir.filePath("coins.cutout.png"));
        const QImage source = read(coins);
        QCOMPARE(cutout.pixel(second.center()), source.pixel(second.center())); // kept
        QCOMPARE(cutout.pixelColor(first.center()).alpha(), 128); // half-clear red instead
        QCOMPARE(cutout.pixelColor(first.center()).red(), 255);
        QCOMPARE(cutout.pixelColor(0, 0), cutout.pixelColor(first.center()));

        const Run missing = cut({"--force", "--subject=3", coins});
        QCOMPARE(missing.status, 1);
        QVERIFY2(missing.err.contains("no subject 3"), qPrintable(missing.err));
    }

    // Every engine gives the same cutout, but for rounding at the soft edge.
    void everyEngineTheSameCutout() {
        QTemporaryDir dir;
        const QString photo = copy("coffee.jpg", QDir(dir.path()), "coffee.jpg");
        QImage reference;
        for (const QString engine : {"opencv", "fp32", "bf16"}) {
            const QDir out(dir.filePath(engine));
            const Run run = cut({"--engine", engine, "-o", out.path(), photo});
            QVERIFY2(run.status == 0, qPrintable(engine + ": " + run.err));
            const QImage cutout = read(out.filePath("coffee.cutout.png"));
            if (reference.isNull()) {
                reference = cutout;
                continue;
            }
            QCOMPARE(cutout.size(), reference.size());
            qint64 far = 0, total = 0;
            for (int y = 0; y < cutout.height(); ++y)
                for (int x = 0; x < cutout.width(); ++x) {
                    total += qAlpha(reference.pixel(x, y));
                    far += std::abs(qAlpha(cutout.pixel(x, y)) - qAlpha(reference.pixel(x, y))) > 8;
                }
            QVERIFY(total > 0);
            QVERIFY2(far * 1000 <= qint64(cutout.width()) * cutout.height(),
                     qPrintable(QStringLiteral("%1: %2 pixels differ").arg(engine).arg(far)));
        }
    }

    // The command line and the app give the same pixels for the same settings and readings,
    // and the app's copy has them even when asked for before its foreground estimate (and its
    // second reading) has landed: the real estimate is held at a gate until then, so that the
    // order is certain.
    void sameSettingsSamePixelsAsTheApp_data() {
        QTest::addColumn<int>("readings");
        QTest::newRow("one reading") << 1;
        QTest::newRow("two readings") << 2;
    }
    void sameSettingsSamePixelsAsTheApp() {
        QFETCH(int, readings);
        QTemporaryDir dir;
        const QString coins = copy("coins-pair.png", QDir(dir.path()), "coins.png");
        QCOMPARE(cut({"--feather=6", "--background=white",
                      QStringLiteral("--readings=%1").arg(readings), coins})
                     .status,
                 0);
        const QImage fromCli = read(dir.filePath("coins.cutout.png"));

        const auto estimates = std::make_shared<ScriptedEstimate>();
        estimates->hold(true);
        ParvelModel::Services services{ModelSegmenter::shared(),
                                       std::make_shared<ScriptedDialogs>(),
                                       std::make_shared<ScriptedScreenshotTool>(),
                                       {},
                                       ScriptedEstimate::service(estimates)};
        services.readings = readings;
        ParvelModel model(services);
        model.setFeather(6);
        model.setBackground(BackgroundChoice::white);
        model.openFile(coins);
        QTRY_VERIFY_WITH_TIMEOUT(estimates->calls() == 1, 120000);
        QVERIFY(model.result());
        QVERIFY(model.result()->convertToFormat(QImage::Format_RGBA8888) != fromCli);
        model.copyPNG();
        estimates->hold(false);
        const QImage fromApp =
            QImage::fromData(QGuiApplication::clipboard()->mimeData()->data("image/png"))
                .convertToFormat(QImage::Format_RGBA8888);
        QCOMPARE(fromApp, fromCli);
        QVERIFY(TestSupport::waitUntilIdle(model, 120000));
        QCOMPARE(model.result()->convertToFormat(QImage::Format_RGBA8888), fromCli);
    }
};

PARVEL_TEST_MAIN(CliTest)
#include "tst_cli.moc"

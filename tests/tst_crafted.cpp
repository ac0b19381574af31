// Hostile files, made at build time by tools/make-crafted: each is refused, or decoded right,
// within 10 s and 800 MiB, in the app's intake and in parvel-cut. Time and memory are read from
// a process of its own for each file (this executable started again with --child), its peak
// from /proc/self/status after clear_refs, so that nothing another row did is counted.
#include "Compositor.h"
#include "ParvelModel.h"
#include "ScriptedServices.h"
#include "TestMain.h"
#include "TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

using Failure = Compositor::LoadFailure;

namespace {

constexpr double kPeakMiB = 800;
// Under AddressSanitizer freed memory waits in its quarantine and every block has shadow and
// red zones: the process's memory is the sanitizer's, not ours. The Release build holds the
// bounds; the sanitizers' builds look for what they look for.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnMemory = false;
#else
constexpr bool kOwnMemory = true;
#endif
constexpr qint64 kSecondsMs = 10'000;
const QString kUnreadable = QStringLiteral("Couldn't read that image.");

double statusMiB(const char* field) {
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (QByteArray line = file.readLine(); !line.isEmpty(); line = file.readLine())
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toDouble() / 1024;
    return -1;
}

void resetPeak() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

QString crafted(const QString& name) {
    return QStringLiteral(PARVEL_CRAFTED_DIR "/") + name;
}

// What a child reports: "KIND WIDTH HEIGHT MS PEAK_MIB RSS_GROWTH_MIB TEXT_KEYS", KIND -1 for
// an image.
struct Report {
    int kind = -2;
    QSize size;
    qint64 ms = -1;
    double peak = -1, kept = -1;
    int textKeys = -1;
    QString message;
};

Report runChild(const QStringList& arguments) {
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), QStringList{"--child"} + arguments);
    if (!child.waitForFinished(120000))
        child.kill();
    const QList<QByteArray> out = child.readAllStandardOutput().trimmed().split(' ');
    Report report;
    if (out.size() < 7)
        return report;
    report.kind = out[0].toInt();
    report.size = {out[1].toInt(), out[2].toInt()};
    report.ms = out[3].toLongLong();
    report.peak = out[4].toDouble();
    report.kept = out[5].toDouble();
    report.textKeys = out[6].toInt();
    report.message = QString::fromUtf8(out.mid(7).join(' '));
    return report;
}

// --child load FILE: Compositor::load as parvel-cut calls it.
int childLoad(const QString& path) {
    const double before = statusMiB("VmRSS:");
    resetPeak();
    QElapsedTimer timer;
    timer.start();
    const Compositor::Loaded loaded = Compositor::loadWithReason(path, Compositor::kMaxSide);
    const qint64 ms = timer.elapsed();
    const double peak = statusMiB("VmHWM:");
    std::printf("%d %d %d %lld %.1f %.1f %d\n", loaded.image ? -1 : int(loaded.failure.kind),
                loaded.image ? loaded.image->width() : 0, loaded.image ? loaded.image->height() : 0,
                ms, peak, statusMiB("VmRSS:") - before,
                loaded.image ? int(loaded.image->textKeys().size()) : 0);
    return 0;
}

// --child intake FILE: the app's model opens the file, as a drop does. A scripted segmenter
// stands in for the model: what is measured is the intake's decode, not the analysis after it.
int childIntake(const QString& path) {
    ParvelModel model(ParvelModel::Services{std::make_shared<ScriptedSegmenter>(),
                                            std::make_shared<ScriptedDialogs>(),
                                            std::make_shared<ScriptedScreenshotTool>(),
                                            {}});
    resetPeak();
    QElapsedTimer timer;
    timer.start();
    model.openFile(path);
    TestSupport::waitUntilIdle(model, 60000);
    const qint64 ms = timer.elapsed();
    const QSize size = model.original() ? model.original()->size() : QSize(0, 0);
    std::printf("%d %d %d %lld %.1f 0 0 %s\n", model.original() ? -1 : 0, size.width(),
                size.height(), ms, statusMiB("VmHWM:"),
                qPrintable(model.errorMessage().value_or(QString())));
    return 0;
}

// --child quit FILE: the app's model decoding the file when the application quits; prints
// the time of the quit, in nanoseconds of the monotonic clock, and returns from main.
int childQuit(const QString& path) {
    auto* model = new ParvelModel(ParvelModel::Services{std::make_shared<ScriptedSegmenter>(),
                                                        std::make_shared<ScriptedDialogs>(),
                                                        std::make_shared<ScriptedScreenshotTool>(),
                                                        {}});
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                     [model] { delete model; });
    model->openFile(path);
    QTimer::singleShot(300, [] {
        std::printf("%lld\n", qint64(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count()));
        std::fflush(stdout);
        QCoreApplication::quit();
    });
    return Compositor::exitStatus(QCoreApplication::exec());
}

struct Cut {
    int status = -1;
    qint64 ms = -1;
    QString err;
};

Cut cut(const QString& input, const QString& outputDir) {
    QProcess process;
    QElapsedTimer timer;
    timer.start();
    process.start(QStringLiteral(PARVEL_CUT), {"-o", outputDir, input});
    process.waitForFinished(120000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, timer.elapsed(),
            QString::fromUtf8(process.readAllStandardError())};
}

double childrenPeakMiB() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_maxrss) / 1024;
}

} // namespace

Q_DECLARE_METATYPE(Failure::Kind)

class CraftedTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // A named pipe nobody writes to, beside the SVG that names it: opening it would wait.
        fifo_ = crafted(QStringLiteral("fifo"));
        QFile::remove(fifo_);
        QCOMPARE(::mkfifo(QFile::encodeName(fifo_).constData(), 0600), 0);
    }
    void cleanupTestCase() { QFile::remove(fifo_); }

    void refusedOrRight_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("kind"); // -1: decoded
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("reason"); // parvel-cut's, when refused
        const auto refused = [](const char* name, const char* file, Failure::Kind kind,
                                const char* reason) {
            QTest::newRow(name) << crafted(file) << int(kind) << QSize() << QString(reason);
        };
        const auto decoded = [](const char* name, const char* file, QSize size) {
            QTest::newRow(name) << crafted(file) << -1 << size << QString();
        };
        decoded("PNG, 40 compressed text chunks", "text-40.png", {8, 8});
        decoded("PNG, 100 compressed text chunks", "text-100.png", {8, 8});
        decoded("PNG, 1000 text chunks of distinct keywords", "text-1000-distinct.png", {8, 8});
        refused("arithmetic JPEG declaring 65500x65500", "arithmetic-65500.jpg", Failure::truncated,
                "Cut short");
        refused("progressive JPEG of 3000 scans", "progressive-3000-scans.jpg",
                Failure::tooManyScans, "more than any encoder writes");
        refused("JPEG of 2000 repeated scans", "huffman-2000-scans.jpg", Failure::tooManyScans,
                "more than any encoder writes");
        refused("SVG naming /dev/stdin", "image-stdin.svg", Failure::outside, "outside itself");
        refused("SVG naming /dev/tty", "image-tty.svg", Failure::outside, "outside itself");
        refused("SVG naming a FIFO", "image-fifo.svg", Failure::outside, "outside itself");
        refused("SVG naming a file beside it", "image-relative.svg", Failure::outside,
                "outside itself");
        refused("SVG naming an absolute path", "image-absolute.svg", Failure::outside,
                "outside itself");
        refused("SVG using another file's shape", "use-other-file.svg", Failure::outside,
                "outside itself");
        refused("ICNS holding 144 megapixels", "png-in-icns-144mp.icns", Failure::notAnImage,
                "Not an image");
        refused("MNG of 144 megapixels", "mng-144mp.mng", Failure::notAnImage, "Not an image");
        refused("SVG carrying a 144-megapixel data: image", "data-image-144mp.svg",
                Failure::tooLarge, "12000x12000 is larger than the 100-megapixel limit");
        decoded("16-bit RGBA PNG of 100 megapixels", "rgba16-100mp.png", {2560, 2560});
        decoded("8-bit RGBA PNG of 100 megapixels, interlaced", "rgba8-100mp-interlaced.png",
                {2560, 2560});
        // Decoders that hold more than the frame, small files of many pixels (fixtures).
        const auto fixture = [](const char* name, const char* file, int kind, QSize size,
                                const char* reason) {
            QTest::newRow(name) << TestSupport::fixture(file) << kind << size << QString(reason);
        };
        fixture("HEIC of 49 megapixels", "flat-7000x7000.heic", -1, {2560, 2560}, "");
        fixture("AVIF of 64 megapixels", "flat-8000x8000.avif", Failure::tooLarge, {},
                "8000x8000 takes more memory than its decoder may hold");
        fixture("JPEG XL of 38 megapixels", "flat-6200x6200.jxl", Failure::tooLarge, {},
                "6200x6200 takes more memory than its decoder may hold");
        // Interlaced, libpng's passes are read whole into memory: 800 MB here.
        refused("16-bit RGBA PNG of 100 megapixels, interlaced", "rgba16-100mp-interlaced.png",
                Failure::tooLarge, "10000x10000 takes more memory than its decoder may hold");
        refused("JPEG cut at 60 % and closed", "cut-60-closed.jpg", Failure::truncated,
                "Cut short");
        refused("PNG text chunk declaring 1.7 GB", "text-declaring-1.7gb.png", Failure::truncated,
                "Cut short");
        refused("progressive JPEG declaring 65000x65000", "progressive-65000.jpg",
                Failure::tooLarge, "65000x65000 is larger than the 100-megapixel limit");
        refused("JPEG declaring 30000x20000 over a 16x16 scan", "padded-30000x20000.jpg",
                Failure::truncated, "Cut short");
    }

    void refusedOrRight() {
        QFETCH(QString, file);
        QFETCH(int, kind);
        QFETCH(QSize, size);
        QFETCH(QString, reason);

        const Report loaded = runChild({"load", file});
        QVERIFY2(loaded.ms >= 0, "the decoding process gave no report");
        QCOMPARE(loaded.kind, kind);
        if (kind < 0) {
            QCOMPARE(loaded.size, size);
            QCOMPARE(loaded.textKeys, 0); // pixels and size only
            // Nothing the file carried is kept once it is decoded.
            if (kOwnMemory)
                QVERIFY2(loaded.kept < 64, qPrintable(QString::number(loaded.kept)));
        }
        QVERIFY2(loaded.ms < kSecondsMs, qPrintable(QStringLiteral("%1 ms").arg(loaded.ms)));
        QVERIFY2(!kOwnMemory || loaded.peak < kPeakMiB,
                 qPrintable(QStringLiteral("%1 MiB").arg(loaded.peak)));
        qInfo("load: %lld ms, %.0f MiB", loaded.ms, loaded.peak);

        const Report intake = runChild({"intake", file});
        QVERIFY2(intake.ms >= 0, "the intake process gave no report");
        QCOMPARE(intake.kind < 0, kind < 0);
        QCOMPARE(intake.message, kind < 0 ? QString() : kUnreadable);
        if (kind < 0)
            QCOMPARE(intake.size, size);
        QVERIFY2(intake.ms < kSecondsMs, qPrintable(QStringLiteral("%1 ms").arg(intake.ms)));
        QVERIFY2(!kOwnMemory || intake.peak < kPeakMiB,
                 qPrintable(QStringLiteral("%1 MiB").arg(intake.peak)));

        // parvel-cut says why, in its time; its peak is read once every refusal has run.
        if (kind >= 0) {
            QTemporaryDir out;
            const Cut run = cut(file, out.path());
            QCOMPARE(run.status, 1);
            QVERIFY2(run.err.contains(file + ": ") && run.err.contains(reason),
                     qPrintable(run.err));
            QVERIFY2(run.ms < kSecondsMs, qPrintable(QStringLiteral("%1 ms").arg(run.ms)));
            QVERIFY(QDir(out.path()).isEmpty());
        }
    }

    // The peak of every process this test started so far, parvel-cut's refusals among them.
    void everyProcessWithinItsMemory() {
        if (!kOwnMemory)
            QSKIP("the memory of a sanitized process is the sanitizer's");
        QVERIFY2(childrenPeakMiB() < kPeakMiB, qPrintable(QString::number(childrenPeakMiB())));
    }

    // The image that is decoded gets to parvel-cut's analysis, within the decode's own time.
    void parvelCutTakesWhatDecodes() {
        QTemporaryDir out;
        const Cut run = cut(crafted("text-1000-distinct.png"), out.path());
        QVERIFY2(!run.err.contains("Couldn't read") && !run.err.contains("Cut short"),
                 qPrintable(run.err));
    }

    // Decodes that take a while: one that libvips kills between its tiles, and one whose
    // decoder holds the whole frame before the first row comes out, which cannot be stopped
    // and is given up on.
    void decodesUnderWay_data() {
        QTest::addColumn<QString>("file");
        QTest::newRow("between tiles") << crafted(QStringLiteral("rgba16-100mp.png"));
        QTest::newRow("a whole frame") << crafted(QStringLiteral("rgba8-100mp-interlaced.png"));
    }

    // Quit while a 100-megapixel image is being decoded: the process is gone within half a
    // second.
    void quitDuringADecode_data() { decodesUnderWay_data(); }
    void quitDuringADecode() {
        QFETCH(QString, file);
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {"--child", "quit", file});
        QVERIFY(child.waitForReadyRead(20000));
        const qint64 quit = child.readLine().trimmed().toLongLong();
        QVERIFY(child.waitForFinished(20000));
        const qint64 now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QVERIFY2(now - quit < 500'000'000,
                 qPrintable(QStringLiteral("%1 ms").arg((now - quit) / 1'000'000)));
        // The decode would have gone on well past that.
        const Report whole = runChild({"load", file});
        QVERIFY2(whole.ms > 800, qPrintable(QStringLiteral("%1 ms").arg(whole.ms)));
    }

    // The time budget and the stop end a decode that is under way; a decoder that could not
    // be stopped ends on its own afterwards.
    void aDecodeStopsForItsBudgetOrItsToken_data() { decodesUnderWay_data(); }
    void aDecodeStopsForItsBudgetOrItsToken() {
        QFETCH(QString, file);
        QElapsedTimer timer;
        timer.start();
        Compositor::LoadOptions budget;
        budget.budget = std::chrono::milliseconds(200);
        QCOMPARE(Compositor::loadWithReason(file, Compositor::kMaxSide, budget).failure.kind,
                 Failure::timedOut);
        QVERIFY2(timer.elapsed() < 700, qPrintable(QString::number(timer.elapsed())));

        // The next decode waits for the last to end, within its own budget.
        Compositor::LoadOptions stoppable;
        stoppable.stop = StopToken::create();
        std::thread asker([stop = stoppable.stop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stop.requestStop();
        });
        timer.restart();
        const Compositor::Loaded loaded =
            Compositor::loadWithReason(file, Compositor::kMaxSide, stoppable);
        asker.join();
        QCOMPARE(loaded.failure.kind, Failure::stopped);
        QVERIFY2(timer.elapsed() < 700, qPrintable(QString::number(timer.elapsed())));

        QTRY_COMPARE_WITH_TIMEOUT(Compositor::decodesLeftRunning(), 0, 20000);
        const Compositor::Loaded after = Compositor::loadWithReason(file, Compositor::kMaxSide);
        QVERIFY(after.image);
        QCOMPARE(after.image->size(), QSize(2560, 2560));
    }

private:
    QString fifo_;
};

int main(int argc, char** argv) {
    if (argc >= 4 && qstrcmp(argv[1], "--child") == 0) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QGuiApplication app(argc, argv);
        const QString mode = QString::fromLatin1(argv[2]);
        const QString file = QString::fromLocal8Bit(argv[3]);
        if (mode == "load")
            return childLoad(file);
        if (mode == "intake")
            return childIntake(file);
        return childQuit(file);
    }
    QGuiApplication app(argc, argv);
    CraftedTest test;
    return TestSupport::exec(&test, argc, argv);
}

#include "tst_crafted.moc"

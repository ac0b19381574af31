#include "Compositor.h"
#include "CorePool.h"
#include "Cutter.h"
#include "ModelSegmenter.h"
#include "Progress.h"

#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <future>

namespace {

void print(std::FILE* stream, const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
}

QtMessageHandler previousHandler = nullptr;

// While the platform is chosen, Qt looks for a Wayland socket in the runtime directory and
// warns where a headless machine has none; the offscreen platform needs none.
void withoutRuntimeDirWarning(QtMsgType type, const QMessageLogContext& context,
                              const QString& message) {
    if (!message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
        previousHandler(type, context, message);
}

} // namespace

int main(int argc, char** argv) {
    // The decoders the app has, fonts for SVG text among them, need a QGuiApplication; the
    // offscreen platform needs no display and never looks for one.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    previousHandler = qInstallMessageHandler(withoutRuntimeDirWarning);
    QGuiApplication application(argc, argv);
    CorePool::install(); // OpenCV's loops and ours on one pool, sized once
    qInstallMessageHandler(previousHandler);
    // The arguments as bytes: a file name need not be UTF-8, and QString would lose what is not.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QFile::decodeName(argv[i]);
    ParsedCommandLine parsed = parseCommandLine(arguments);
    for (qsizetype k = 0; k < parsed.options.inputs.size(); ++k) {
        const char* name = argv[parsed.options.inputArguments[k]];
        if (QFile::encodeName(parsed.options.inputs[k]) == name)
            continue;
        // Open by the bytes, read through the descriptor, which lives as long as the process.
        const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            parsed.options.readFrom.insert(int(k), QStringLiteral("/proc/self/fd/%1").arg(fd));
    }
    switch (parsed.action) {
    case ParsedCommandLine::help:
        print(stdout, helpText());
        return 0;
    case ParsedCommandLine::version:
        print(stdout, versionText());
        return 0;
    case ParsedCommandLine::usageError:
        print(stderr, QStringLiteral("parvel-cut: %1\nTry 'parvel-cut --help' for more "
                                     "information.\n")
                          .arg(parsed.error));
        return 2;
    case ParsedCommandLine::run:
        break;
    }

    const CutOptions& options = parsed.options;
    // Writing a cutout (mostly PNG encoding, on one core) takes longer than analysing the
    // next image where there are many cores: there two are written at a time, and the forward
    // leaves them a core more.
    const int writers = ForwardEngine::usableCores() >= 6 ? 2 : 1;
    const auto segmenter = std::make_shared<ModelSegmenter>(
        QString(), options.engine, ForwardEngine::forwardThreads() - (writers - 1));
    Cutter cutter(options, segmenter);
    Progress progress(stderr, int(options.inputs.size()));
    int failed = 0;
    // The next image is analysed while the last ones are composited, encoded and written.
    const auto analyse = [&](qsizetype i) {
        return std::async(std::launch::async, [&cutter, input = options.inputs[i],
                                               from = options.readFrom.value(int(i))] {
            return cutter.analyse(input, from);
        });
    };
    struct Writing {
        QString input;
        std::future<Cutter::Outcome> outcome;
    };
    std::deque<Writing> writing;
    int reported = 0;
    const auto report = [&] {
        const Cutter::Outcome outcome = writing.front().outcome.get();
        const QString input = writing.front().input;
        writing.pop_front();
        ++reported;
        progress.show(reported, options.inputs.value(reported));
        if (!outcome.error.isEmpty()) {
            ++failed;
            progress.message(QStringLiteral("parvel-cut: %1: %2").arg(input, outcome.error));
        }
        if (options.info) {
            print(stdout,
                  QString::fromUtf8(QJsonDocument(outcome.info).toJson(QJsonDocument::Compact)) +
                      u'\n');
            std::fflush(stdout);
        }
    };
    progress.show(0, options.inputs.value(0));
    std::future<std::shared_ptr<Cutter::Analysed>> next = analyse(0);
    for (int i = 0; i < options.inputs.size(); ++i) {
        const QString& input = options.inputs[i];
        const std::shared_ptr<Cutter::Analysed> analysed = next.get();
        if (i + 1 < options.inputs.size())
            next = analyse(i + 1);
        const Cutter::Claim claim = cutter.claim(input);
        writing.push_back({input, std::async(std::launch::async, [&cutter, input, analysed, claim] {
                               return cutter.finish(input, *analysed, claim);
                           })});
        if (int(writing.size()) >= writers)
            report();
    }
    while (!writing.empty())
        report();
    progress.show(int(options.inputs.size()), {});
    // A decode out of time may still be running: the run is over all the same.
    return Compositor::exitStatus(failed == 0 ? 0 : 1);
}

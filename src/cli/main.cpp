#include "Compositor.h"
#include "CorePool.h"
#include "Cutter.h"
#include "ForwardEngine.h"
#include "Inputs.h"
#include "LibraryMessages.h"
#include "ModelSegmenter.h"
#include "OmpWaiting.h"
#include "Progress.h"
#include "SubjectSplit.h"
#include "VipsDecode.h"

#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <future>

namespace {

void print(std::FILE* stream, const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
}

} // namespace

int main(int argc, char** argv) {
    OmpWaiting::startWithShortWaits(argv);
    // Each decode's thread would otherwise keep an arena of freed images (peak 925-1057 MB on
    // twenty photographs, 770-805 MB with one heap, and no slower).
    ForwardEngine::useOneHeap();
    ForwardEngine::keepLargeBlocks();
    // The decoders the app has, fonts for SVG text among them, need a QGuiApplication; the
    // offscreen platform needs no display and never looks for one.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    LibraryMessages::install();
    QGuiApplication application(argc, argv);
    CorePool::install(); // OpenCV's loops and ours on one pool, sized once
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
            parsed.options.readFrom.insert(parsed.options.inputs[k],
                                           QStringLiteral("/proc/self/fd/%1").arg(fd));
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

    CutOptions options = parsed.options;
    const Inputs inputs = expandInputs(options.inputs, options.recursive);
    options.inputs = inputs.images;
    const int total = int(options.inputs.size());
    Progress progress(stderr, total);
    LibraryMessages::deliver([&progress](const QString& text) { progress.message(text); },
                             options.verbose);
    if (options.verbose)
        QLoggingCategory::setFilterRules(
            QStringLiteral("%1.warning=true").arg(VipsDecode::kWarnings));
    int failed = int(inputs.failures.size());
    for (const QString& failure : inputs.failures)
        progress.message(QStringLiteral("parvel-cut: %1").arg(failure));
    const auto printInfo = [&](const QJsonObject& info) {
        if (!options.info)
            return;
        print(stdout,
              QString::fromUtf8(QJsonDocument(info).toJson(QJsonDocument::Compact)) + u'\n');
        std::fflush(stdout);
    };

    // Writing a cutout (mostly PNG encoding, on one core) takes longer than analysing the
    // next image where there are many cores: there three are written at a time, so that the
    // next image's forward does not wait for the oldest of them. There the forward also
    // scales worst, and a third of the cores split, refine and write the last images
    // meanwhile; on fewer, that would slow the forward more than it gains.
    const int cores = ForwardEngine::usableCores();
    const int writers = cores >= 6 ? 3 : 1;
    const bool overlap = writers > 1;
    const int forwardThreads = overlap ? 2 * cores / 3 : ForwardEngine::forwardThreads();
    const auto segmenter =
        std::make_shared<ModelSegmenter>(QString(), options.engine, forwardThreads);
    Cutter cutter(options, segmenter);
    int done = 0;
    // Every output is claimed before the first analysis: what may not be written is refused
    // at once, and its input is not analysed.
    struct Job {
        QString input;
        Cutter::Claim claim;
    };
    std::vector<Job> jobs;
    for (const QString& input : std::as_const(options.inputs)) {
        Cutter::Claim claim = cutter.claim(input);
        if (claim.refused.isEmpty()) {
            jobs.push_back({input, std::move(claim)});
            continue;
        }
        ++failed;
        ++done;
        progress.message(QStringLiteral("parvel-cut: %1: %2").arg(input, claim.refused));
        printInfo(QJsonObject{{"input", input}, {"error", claim.refused}});
    }

    // The split's one-time tables and the engine, built while the first image is read. Should
    // the batch end first (every image failed), the engine's building is stopped.
    std::future<void> prepared, engineBuilt;
    const StopToken building = StopToken::create();
    const struct StopBuilding {
        const StopToken& token;
        ~StopBuilding() { token.requestStop(); }
    } stopBuilding{building};
    if (!jobs.empty()) {
        prepared = std::async(std::launch::async, SubjectSplit::prepare);
        engineBuilt =
            std::async(std::launch::async, [segmenter, building] { segmenter->prepare(building); });
    }
    int succeeded = 0;
    const auto nextName = [&](size_t job) {
        return job < jobs.size() ? jobs[job].input : QString();
    };
    // The next input is read by the model while the last ones are written; where the forward
    // leaves cores (overlap), the one after is decoded meanwhile too, and the last ones are
    // also split and refined there.
    const auto load = [&](size_t job) {
        return std::async(std::launch::async, [&cutter, input = jobs[job].input,
                                               from = options.readFrom.value(jobs[job].input)] {
            return cutter.load(input, from);
        });
    };
    using Loading = std::future<std::shared_ptr<Cutter::Analysed>>;
    const auto read = [&](Loading loading) {
        return std::async(std::launch::async,
                          [&cutter, overlap, loading = std::move(loading)]() mutable {
                              std::shared_ptr<Cutter::Analysed> analysed = loading.get();
                              cutter.read(*analysed);
                              if (!overlap)
                                  cutter.analyse(*analysed);
                              return analysed;
                          });
    };
    struct Writing {
        QString input;
        std::future<Cutter::Outcome> outcome;
    };
    std::deque<Writing> writing;
    size_t reported = 0;
    const auto report = [&] {
        const Cutter::Outcome outcome = writing.front().outcome.get();
        const QString input = writing.front().input;
        writing.pop_front();
        ++reported;
        progress.show(++done, nextName(reported));
        if (outcome.error.isEmpty()) {
            ++succeeded;
        } else {
            ++failed;
            progress.message(QStringLiteral("parvel-cut: %1: %2").arg(input, outcome.error));
        }
        printInfo(outcome.info);
    };
    if (!jobs.empty()) {
        progress.show(done, nextName(0));
        Loading next = read(load(0));
        Loading following = overlap && jobs.size() > 1 ? load(1) : Loading();
        for (size_t i = 0; i < jobs.size(); ++i) {
            const std::shared_ptr<Cutter::Analysed> analysed = next.get();
            if (i + 1 < jobs.size()) {
                next = read(overlap ? std::move(following) : load(i + 1));
                if (overlap && i + 2 < jobs.size())
                    following = load(i + 2);
            }
            writing.push_back(
                {jobs[i].input,
                 std::async(std::launch::async, [&cutter, overlap, job = jobs[i], analysed] {
                     if (overlap)
                         cutter.analyse(*analysed);
                     return cutter.finish(job.input, *analysed, job.claim);
                 })});
            if (int(writing.size()) >= writers)
                report();
        }
        while (!writing.empty())
            report();
    }
    QString summary = options.writes() ? QStringLiteral("%1 written").arg(succeeded)
                                       : QStringLiteral("%1 analysed").arg(succeeded);
    if (failed > 0)
        summary += QStringLiteral(", %1 failed").arg(failed);
    progress.finish(summary);
    LibraryMessages::deliver({}, false);
    // A decode out of time may still be running: the run is over all the same.
    return Compositor::exitStatus(failed == 0 ? 0 : 1);
}

#include "Cutter.h"
#include "ModelSegmenter.h"
#include "Progress.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <cstdio>
#include <future>

namespace {

void print(std::FILE* stream, const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const ParsedCommandLine parsed = parseCommandLine(QCoreApplication::arguments());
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
    Cutter cutter(options, options.engine
                               ? std::make_shared<ModelSegmenter>(QString(), options.engine)
                               : ModelSegmenter::shared());
    Progress progress(stderr, int(options.inputs.size()));
    int failed = 0;
    // The next image is analysed while this one is composited, encoded and written.
    const auto analyse = [&](qsizetype i) {
        return std::async(std::launch::async,
                          [&cutter, input = options.inputs[i]] { return cutter.analyse(input); });
    };
    std::future<std::shared_ptr<Cutter::Analysed>> next = analyse(0);
    for (int i = 0; i < options.inputs.size(); ++i) {
        const QString& input = options.inputs[i];
        progress.show(i, input);
        const std::shared_ptr<Cutter::Analysed> analysed = next.get();
        if (i + 1 < options.inputs.size())
            next = analyse(i + 1);
        const Cutter::Outcome outcome = cutter.finish(input, *analysed);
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
    }
    progress.show(int(options.inputs.size()), {});
    return failed == 0 ? 0 : 1;
}

#pragma once

#include "Compositor.h"
#include "ForwardEngine.h"

#include <QColor>
#include <QHash>
#include <QString>
#include <QStringList>
#include <optional>
#include <variant>

// What one run of parvel-cut was asked to do.
struct CutOptions {
    QStringList inputs;
    QList<int> inputArguments; // where each input stands among the arguments
    // Where an input is read from, where that is not its name: an input whose name is not
    // UTF-8 is opened by the bytes of its name and read through the descriptor.
    QHash<QString, QString> readFrom;
    QString outputDir; // empty: beside each input
    double feather = 0.0;
    std::optional<QColor> background; // nullopt: transparent
    std::optional<qint64> subject;    // nullopt: all subjects
    double maxSide = Compositor::kMaxSide;
    bool info = false;
    bool labels = false;
    bool force = false;
    bool recursive = false;
    bool verbose = false;
    std::optional<ForwardEngine::Kind> engine; // nullopt: the process's setting
    int readings = 2;                          // the model's readings of each image

    // --info alone only looks.
    bool writes() const { return !info || !outputDir.isEmpty(); }
};

// The outcome of reading the command line.
struct ParsedCommandLine {
    enum Action { run, help, version, usageError };
    Action action = run;
    CutOptions options;
    QString error; // for usageError
};

ParsedCommandLine parseCommandLine(const QStringList& arguments);
QString helpText();
QString versionText();

// "clear", "white", "black", "#RRGGBB" or "#RRGGBBAA"; the outer nullopt means invalid.
std::optional<std::optional<QColor>> parseBackground(const QString& text);

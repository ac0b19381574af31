#pragma once

#include "Compositor.h"
#include "ForwardEngine.h"

#include <QColor>
#include <QString>
#include <QStringList>
#include <optional>
#include <variant>

// What one run of parvel-cut was asked to do.
struct CutOptions {
    QStringList inputs;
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

/*
 * Maps each background case to its text and its colour, and finds a case from text by comparing it
 * with the texts of all cases, so rawValue() alone defines the strings.
 */
#include "BackgroundChoice.h"

std::optional<BackgroundChoice> BackgroundChoice::fromRaw(const QString& raw) {
    for (BackgroundChoice choice : allCases()) {
        if (choice.rawValue() == raw)
            return choice;
    }
    return std::nullopt;
}

QString BackgroundChoice::rawValue() const {
    switch (case_) {
    case transparent:
        return QStringLiteral("Clear");
    case white:
        return QStringLiteral("White");
    case black:
        return QStringLiteral("Black");
    case custom:
        return QStringLiteral("Custom");
    }
    return {};
}

// customColor counts only for the custom case; the other cases ignore it.
std::optional<QColor> BackgroundChoice::color(const QColor& customColor) const {
    switch (case_) {
    case transparent:
        return std::nullopt;
    case white:
        return QColor(Qt::white);
    case black:
        return QColor(Qt::black);
    case custom:
        return customColor;
    }
    return std::nullopt;
}

#pragma once

#include <QColor>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>
#include <optional>

// What goes behind the kept subjects. The raw value is also the identity and the text the
// background picker shows.
class BackgroundChoice final {
public:
    enum Case { transparent, white, black, custom };

    constexpr BackgroundChoice(Case c = transparent)
        : case_(c) {}

    // All cases, in the order the picker shows them.
    static QList<BackgroundChoice> allCases() { return {transparent, white, black, custom}; }
    // Exact, case-sensitive match of a raw value.
    static std::optional<BackgroundChoice> fromRaw(const QString& raw);

    QString rawValue() const;
    // The colour put behind the subjects, nullopt for transparency.
    std::optional<QColor> color(const QColor& customColor) const;
    QString id() const { return rawValue(); }
    constexpr Case value() const { return case_; }

    // Raw values are distinct, so comparing the cases compares the raw values.
    friend constexpr bool operator==(BackgroundChoice a, BackgroundChoice b) {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

inline size_t qHash(BackgroundChoice choice, size_t seed = 0) {
    return qHash(choice.rawValue(), seed);
}

template <> struct std::hash<BackgroundChoice> {
    size_t operator()(BackgroundChoice choice) const { return qHash(choice); }
};

Q_DECLARE_METATYPE(BackgroundChoice)

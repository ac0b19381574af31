/*
 * Derives colours and fonts, a fixed red aside, from the application's palette and default font at
 * the moment of each call; none of them is cached. A widget that stores such a value needs it set
 * again when the theme changes: an event filter on the widget calls a function once at the start
 * and again on theme events. Styling a widget's text is built on that same mechanism.
 */
#include "Theme.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPalette>
#include <QWidget>

namespace {

// Sizes of the text styles relative to the body text, as the panel's layout was drawn.
double relativeSize(Theme::TextStyle style) {
    switch (style) {
    case Theme::TextStyle::body:
        return 1.0;
    case Theme::TextStyle::caption:
    case Theme::TextStyle::caption2:
        return 10.0 / 13.0;
    case Theme::TextStyle::title3:
        return 15.0 / 13.0;
    case Theme::TextStyle::small:
        return 11.0 / 13.0;
    }
    return 1.0;
}

// Lives as the widget's child, so that it goes with it.
class Follower final : public QObject {
public:
    Follower(QWidget& widget, std::function<void()> apply)
        : QObject(&widget)
        , apply_(std::move(apply)) {
        widget.installEventFilter(this);
        run();
    }

    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::PaletteChange:
        case QEvent::ApplicationPaletteChange:
        case QEvent::ApplicationFontChange:
        case QEvent::ThemeChange:
        case QEvent::StyleChange:
            run();
            break;
        default:
            break;
        }
        // Only watches: the widget still handles the event itself.
        return false;
    }

private:
    void run() {
        // What apply() sets itself sends the same events again.
        if (running_)
            return;
        // The flag suffices because setPalette() delivers its change event before it returns,
        // while apply_() is still running.
        running_ = true;
        apply_();
        running_ = false;
    }

    std::function<void()> apply_;
    bool running_ = false;
};

} // namespace

QColor Theme::color(Ink ink) {
    switch (ink) {
    case Ink::standard:
        return QApplication::palette().color(QPalette::Active, QPalette::WindowText);
    case Ink::secondary:
        return secondary();
    case Ink::accent:
        return accent();
    case Ink::red:
        return red();
    }
    return {};
}

// Blends each colour channel linearly; the alpha of both inputs is dropped.
QColor Theme::mix(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                            float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t));
}

QColor Theme::accent() {
    return QApplication::palette().color(QPalette::Active, QPalette::Highlight);
}

QColor Theme::secondary() {
    const QPalette palette = QApplication::palette();
    // Black text on a white window gives a grey at 0.45 of full brightness, a little nearer the
    // text.
    return mix(palette.color(QPalette::Active, QPalette::WindowText),
               palette.color(QPalette::Active, QPalette::Window), 0.45);
}

QColor Theme::red() {
    return QColor::fromRgb(215, 38, 38);
}

QColor Theme::withOpacity(QColor color, double opacity) {
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

QFont Theme::font(TextStyle style, QFont::Weight weight) {
    QFont font = QApplication::font();
    // A font set in pixels reports a point size of -1, so its pixel size is scaled instead, and
    // rounded because it must be whole. A body of 13 points gives a caption of 10.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * relativeSize(style));
    else
        font.setPixelSize(qRound(font.pixelSize() * relativeSize(style)));
    font.setWeight(weight);
    return font;
}

QFont Theme::monospacedDigits() {
    const QFont body = font(TextStyle::body);
    const QFontMetricsF metrics(body);
    const qreal zero = metrics.horizontalAdvance(QLatin1Char('0'));
    bool even = true;
    // One digit whose width differs from that of '0' is enough to reject the body font.
    for (char digit = '1'; digit <= '9'; ++digit)
        even = even && qFuzzyCompare(metrics.horizontalAdvance(QLatin1Char(digit)), zero);
    if (even)
        return body;
    // The system's fixed font comes with a size of its own, hence the copy of the body's.
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (body.pointSizeF() > 0)
        fixed.setPointSizeF(body.pointSizeF());
    else
        fixed.setPixelSize(body.pixelSize());
    return fixed;
}

void Theme::follow(QWidget& widget, std::function<void()> apply) {
    new Follower(widget, std::move(apply));
}

void Theme::style(QWidget& widget, TextStyle style, Ink ink) {
    // Read once, before the font is replaced: a weight set on the widget before this call survives
    // theme changes, one set later is lost at the next.
    const QFont::Weight weight = widget.font().weight();
    follow(widget, [&widget, style, ink, weight] {
        widget.setFont(font(style, weight));
        // The palette is left alone here, so standard text goes on inheriting its colours.
        if (ink == Ink::standard)
            return;
        const QColor color = Theme::color(ink);
        QPalette palette = widget.palette();
        for (const QPalette::ColorRole role :
             {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) {
            palette.setColor(QPalette::Active, role, color);
            palette.setColor(QPalette::Inactive, role, color);
            palette.setColor(QPalette::Disabled, role, withOpacity(color, 0.5));
        }
        widget.setPalette(palette);
    });
}

/*
 * Builds labels, buttons and rows as children of the parent passed in. Symbols are drawn in
 * callbacks handed to Theme::follow, which read colours and sizes when they run instead of
 * capturing them beforehand.
 */
#include "Controls.h"

#include "Icons.h"
#include "WrapLayout.h"

#include <QLabel>
#include <QPushButton>

QPushButton* Controls::button(const QString& title, const QString& symbol, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    // A button without a symbol needs no callback, since it has no icon to tint.
    if (symbol.isEmpty())
        return button;
    Theme::follow(*button, [button, symbol] {
        const QPalette& colors = button->palette();
        button->setIcon(Icons::tinted(symbol, colors.color(QPalette::Active, QPalette::ButtonText),
                                      colors.color(QPalette::Disabled, QPalette::ButtonText)));
    });
    return button;
}

void Controls::makeSmall(QPushButton& button) {
    Theme::style(button, Theme::TextStyle::small);
}

QLabel* Controls::label(const QString& text, Theme::TextStyle style, QWidget* parent,
                        Theme::Ink ink) {
    auto* label = new QLabel(text, parent);
    Theme::style(*label, style, ink);
    return label;
}

QLabel* Controls::symbol(const QString& name, Theme::Ink ink, std::function<int()> side,
                         QWidget* parent) {
    auto* label = new QLabel(parent);
    Theme::follow(*label, [label, name, ink, side = std::move(side)] {
        // Measured inside the callback, so a side taken from a font is worked out anew on each
        // run.
        const int pixels = side();
        label->setPixmap(Icons::tinted(name, Theme::color(ink))
                             .pixmap(QSize(pixels, pixels), label->devicePixelRatioF()));
    });
    return label;
}

QLabel* Controls::leadingLabel(const QString& text, int width, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setMinimumWidth(width);
    // Leading rather than left, so the text moves to the right edge in right-to-left layouts.
    label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    return label;
}

// The returned widget is for placing or hiding the row, the layout for filling it; `layout` is
// written unconditionally and must not be null.
QWidget* Controls::row(QWidget* parent, WrapLayout** layout) {
    auto* row = new QWidget(parent);
    auto* items = new WrapLayout(row);
    items->setContentsMargins(0, 0, 0, 0);
    *layout = items;
    return row;
}

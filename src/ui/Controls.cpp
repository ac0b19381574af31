#include "Controls.h"

#include "Icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

QPushButton* Controls::button(const QString& title, const QString& symbol, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    if (symbol.isEmpty())
        return button;
    const QPalette& colors = button->palette();
    button->setIcon(Icons::tinted(symbol, colors.color(QPalette::Active, QPalette::ButtonText),
                                  colors.color(QPalette::Disabled, QPalette::ButtonText)));
    return button;
}

void Controls::makeSmall(QPushButton& button) {
    button.setFont(Theme::font(Theme::TextStyle::small));
}

QLabel* Controls::label(const QString& text, Theme::TextStyle style, QWidget* parent,
                        const QColor& color) {
    auto* label = new QLabel(text, parent);
    Theme::style(*label, style, color);
    return label;
}

QLabel* Controls::leadingLabel(const QString& text, int width, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFixedWidth(width);
    label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    return label;
}

QWidget* Controls::row(QWidget* parent, QHBoxLayout** layout) {
    auto* row = new QWidget(parent);
    auto* items = new QHBoxLayout(row);
    items->setContentsMargins(0, 0, 0, 0);
    *layout = items;
    return row;
}

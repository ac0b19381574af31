#pragma once

#include "Theme.h"

#include <QString>

class QLabel;
class QPushButton;
class QWidget;
class WrapLayout;

// Small builders for the controls the panel's views share.
namespace Controls {

// A button showing the symbol, tinted like its text, followed by the title.
QPushButton* button(const QString& title, const QString& symbol, QWidget* parent);
void makeSmall(QPushButton& button);
// A text label in a text style and ink.
QLabel* label(const QString& text, Theme::TextStyle style, QWidget* parent,
              Theme::Ink ink = Theme::Ink::standard);
// A label showing the symbol in the ink, `side` pixels square, which may depend on the font.
QLabel* symbol(const QString& name, Theme::Ink ink, std::function<int()> side, QWidget* parent);
// A row's title, at least `width` wide so that rows line up as drawn, wider where the font
// needs it.
QLabel* leadingLabel(const QString& text, int width, QWidget* parent);
// A row of items with the default spacing and no margins, wrapping where the font is too
// large for one line, as its own widget so that it can be hidden or disabled as a whole.
QWidget* row(QWidget* parent, WrapLayout** layout);

} // namespace Controls

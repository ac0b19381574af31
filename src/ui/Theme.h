#pragma once

#include <QColor>
#include <QFont>

class QWidget;

// The colour roles and text styles the panel is laid out with, taken from the desktop's
// palette and default font so that the panel follows the user's theme.
namespace Theme {

// `small` is the text of small controls.
enum class TextStyle { body, caption, caption2, title3, small };

QColor accent();
// A mid grey between the text and the window colour: secondary text, icons and borders.
QColor secondary();
QColor red();
// From a (t = 0) to b (t = 1), opaque.
QColor mix(const QColor& a, const QColor& b, double t);
// `color` at `opacity` times its own alpha.
QColor withOpacity(QColor color, double opacity);

QFont font(TextStyle style, QFont::Weight weight = QFont::Normal);
// The body font when its digits all have one width, otherwise the fixed-pitch font at the
// body size: value texts must not jiggle as they change.
QFont monospacedDigits();

// Applies a text style and colour to a widget's text.
void style(QWidget& widget, TextStyle style, const QColor& color = {});

} // namespace Theme

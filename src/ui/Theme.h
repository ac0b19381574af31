#pragma once

#include <QColor>
#include <QFont>
#include <functional>

class QWidget;

// The colour roles and text styles the panel is laid out with, taken from the desktop's
// palette and default font so that the panel follows the user's theme.
namespace Theme {

// `small` is the text of small controls.
enum class TextStyle { body, caption, caption2, title3, small };

// What text and symbols are drawn in, by role; `standard` is the palette's own text colour.
enum class Ink { standard, secondary, accent, red };

QColor color(Ink ink);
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

// Calls `apply` now and again whenever what it reads from the theme may have changed: the
// widget's palette, the application's palette or font, the desktop's theme. For colours and
// fonts a widget keeps once set, such as tinted icons and styled text; `apply` may set the
// widget's palette or font without being called again for it.
void follow(QWidget& widget, std::function<void()> apply);

// Applies a text style and ink to a widget's text, and again as the theme changes.
void style(QWidget& widget, TextStyle style, Ink ink = Ink::standard);

} // namespace Theme

#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace Icons {

// The icon for one of the symbol names the panel uses ("scissors", "plus", ...): the desktop
// theme's icon when the theme has one, otherwise our own drawing.
QIcon symbol(const QString& name);

// The same symbol drawn in one colour, as a glyph of the text beside it; disabled, it is
// drawn in `disabled`, or faded when that is not given.
QIcon tinted(const QString& name, const QColor& color, const QColor& disabled = {});

} // namespace Icons

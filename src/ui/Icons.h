#pragma once

#include <QIcon>
#include <QString>

namespace Icons {

// The icon for one of the symbol names the panel uses ("scissors", "plus", ...): the desktop
// theme's icon when the theme has one, otherwise our own drawing.
QIcon symbol(const QString& name);

} // namespace Icons

#include "Icons.h"

#include <QHash>

namespace {

// Symbol name -> freedesktop theme name; symbols without a theme equivalent are absent.
const QHash<QString, QString>& themeNames() {
    static const QHash<QString, QString> names{
        {QStringLiteral("scissors"), QStringLiteral("edit-cut")},
    };
    return names;
}

} // namespace

QIcon Icons::symbol(const QString& name) {
    // Without a desktop session the theme lookup finds nothing, so we always carry our own.
    const QIcon own(QStringLiteral(":/icons/%1.svg").arg(name));
    const QString themeName = themeNames().value(name);
    if (themeName.isEmpty() || !QIcon::hasThemeIcon(themeName))
        return own;
    return QIcon::fromTheme(themeName, own);
}

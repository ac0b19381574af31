#include "Icons.h"

#include <QHash>
#include <QIconEngine>
#include <QPainter>

namespace {

// Symbol name -> freedesktop theme name; symbols without a theme equivalent are absent.
const QHash<QString, QString>& themeNames() {
    static const QHash<QString, QString> names{
        {QStringLiteral("scissors"), QStringLiteral("edit-cut")},
        {QStringLiteral("photo.badge.plus"), QStringLiteral("insert-image")},
        {QStringLiteral("doc.on.clipboard"), QStringLiteral("edit-paste")},
        {QStringLiteral("plus"), QStringLiteral("list-add")},
        {QStringLiteral("doc.on.doc"), QStringLiteral("edit-copy")},
        {QStringLiteral("square.and.arrow.down"), QStringLiteral("document-save")},
    };
    return names;
}

constexpr double kDisabledOpacity = 0.4;

// Draws its symbol's shape, whatever colours the drawing has, in one colour.
class TintedIconEngine final : public QIconEngine {
public:
    TintedIconEngine(QIcon shape, QColor color, QColor disabled)
        : shape_(std::move(shape))
        , color_(color)
        , disabled_(disabled) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        QPixmap glyph = scaledPixmap(rect.size(), mode, state, ratio);
        painter->drawPixmap(rect, glyph);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override {
        const QSize pixels = size * scale;
        QPixmap glyph = shape_.pixmap(pixels, QIcon::Normal, state);
        if (glyph.isNull())
            return glyph;
        QColor color = color_;
        if (mode == QIcon::Disabled && disabled_.isValid())
            color = disabled_;
        else if (mode == QIcon::Disabled)
            color.setAlphaF(float(color.alphaF() * kDisabledOpacity));
        {
            QPainter painter(&glyph);
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(glyph.rect(), color);
        }
        glyph.setDevicePixelRatio(scale);
        return glyph;
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }
    QIconEngine* clone() const override { return new TintedIconEngine(shape_, color_, disabled_); }
    QString key() const override { return QStringLiteral("parvel-tinted"); }

private:
    QIcon shape_;
    QColor color_;
    QColor disabled_;
};

// Our own drawing, unless the desktop theme has the icon: with `oneColour`, its one-colour
// (symbolic) variant first, since a full-colour icon tinted would be a blot.
QIcon lookUp(const QString& name, bool oneColour) {
    // Without a desktop session the theme lookup finds nothing, so we always carry our own.
    const QIcon own(QStringLiteral(":/icons/%1.svg").arg(name));
    const QString themeName = themeNames().value(name);
    if (themeName.isEmpty())
        return own;
    QStringList candidates{themeName};
    if (oneColour)
        candidates.prepend(themeName + QStringLiteral("-symbolic"));
    for (const QString& candidate : candidates) {
        if (QIcon::hasThemeIcon(candidate))
            return QIcon::fromTheme(candidate, own);
    }
    return own;
}

} // namespace

QIcon Icons::symbol(const QString& name) {
    return lookUp(name, false);
}

QIcon Icons::tinted(const QString& name, const QColor& color, const QColor& disabled) {
    return QIcon(new TintedIconEngine(lookUp(name, true), color, disabled));
}

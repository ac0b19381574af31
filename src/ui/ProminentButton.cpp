/*
 * Paints a filled accent-coloured bezel itself, then lets the style draw the icon and title over
 * it. The icon is tinted ahead of painting and the title is coloured during it, both from the
 * active highlighted-text colour, so the two must change together.
 */
#include "ProminentButton.h"

#include "Icons.h"
#include "Shapes.h"
#include "Theme.h"

#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>

namespace {

constexpr double kRadius = 5.0;
constexpr double kDisabledOpacity = 0.45;

} // namespace

ProminentButton::ProminentButton(const QString& title, const QString& symbol, QWidget* parent)
    : QPushButton(title, parent) {
    // The symbol name is captured by value, since the callback can run after the constructor's
    // argument is gone.
    Theme::follow(*this, [this, symbol] {
        const QColor ink = palette().color(QPalette::Active, QPalette::HighlightedText);
        setIcon(Icons::tinted(symbol, ink, Theme::withOpacity(ink, 0.8)));
    });
}

void ProminentButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QStyleOptionButton option;
    initStyleOption(&option);

    QColor fill = Theme::accent();
    if (!isEnabled())
        fill = Theme::mix(fill, palette().color(QPalette::Window), 1 - kDisabledOpacity);
    else if (isDown())
        fill = fill.darker(120);
    // With a pen 1 wide centred on the path, an inset of 1.5 puts the outline between 1 and 2 from
    // the edge, inside the widget.
    const QRectF bezel = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    painter.setPen(QPen(fill.darker(112), 1));
    painter.setBrush(fill);
    painter.drawPath(Shapes::continuousRoundedRect(bezel, kRadius));

    // The style lays out the symbol and the title as on any push button, in our colours.
    QColor ink = palette().color(QPalette::Active, QPalette::HighlightedText);
    if (!isEnabled())
        ink = Theme::withOpacity(ink, 0.8);
    // Without a colour group this sets the ink for all groups, including disabled.
    option.palette.setColor(QPalette::ButtonText, ink);
    option.state &= ~QStyle::State_Enabled;
    option.state |= isEnabled() ? QStyle::State_Enabled : QStyle::State_None;
    painter.drawControl(QStyle::CE_PushButtonLabel, option);
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = rect().adjusted(3, 3, -3, -3);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}

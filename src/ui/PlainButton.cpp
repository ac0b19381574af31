/*
 * Paints the button's text and a focus frame directly, and sizes the button to that text.
 */
#include "PlainButton.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>

PlainButton::PlainButton(const QString& text, QWidget* parent)
    : QAbstractButton(parent) {
    setText(text);
    // Tab reaches the button, but clicking it leaves the keyboard focus where it was.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

QSize PlainButton::sizeHint() const {
    // The two extra pixels leave one on each side of the centred text.
    return fontMetrics().size(Qt::TextSingleLine, text()) + QSize(2, 2);
}

void PlainButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor ink = palette().color(QPalette::ButtonText);
    if (isDown())
        ink = ink.darker(160);
    painter.setPen(ink);
    painter.drawText(rect(), Qt::AlignCenter, text());
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
    }
}

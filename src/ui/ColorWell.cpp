/*
 * A button that paints its colour as a swatch and opens a colour dialog when clicked. Changes made
 * in the dialog go through pick(), which stores the colour and emits colorPicked, while setColor()
 * by itself only stores and repaints. A single dialog is open at a time, tracked by chooser_.
 */
#include "ColorWell.h"

#include "Shapes.h"

#include <QColorDialog>
#include <QPainter>
#include <QStyleOptionButton>

namespace {

constexpr double kRadius = 5.0;
constexpr double kSwatchInset = 4.0;

} // namespace

ColorWell::ColorWell(QWidget* parent)
    : QAbstractButton(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QAbstractButton::clicked, this, &ColorWell::openChooser);
}

void ColorWell::setColor(const QColor& color) {
    color_ = color;
    update();
}

QSize ColorWell::sizeHint() const {
    const int height = fontMetrics().height() + 10;
    // A font 16 high gives a height of 26 and a width of 41, cut down from 41.6.
    return {int(height * 1.6), height};
}

void ColorWell::openChooser() {
    if (chooser_) {
        chooser_->raise();
        chooser_->activateWindow();
        return;
    }
    // Qt's own chooser: it reports every change as it happens, which the desktop's may not.
    auto* chooser = new QColorDialog(color_, this);
    chooser->setOption(QColorDialog::DontUseNativeDialog);
    // Closing deletes the dialog, which clears the QPointer chooser_, so the next click builds a
    // new one.
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    // Copied now because live picks overwrite color_ before the user can cancel.
    const QColor opened = color_;
    connect(chooser, &QColorDialog::currentColorChanged, this, &ColorWell::pick);
    connect(chooser, &QDialog::rejected, this, [this, opened] { pick(opened); });
    chooser_ = chooser;
    chooser->show();
}

void ColorWell::pick(const QColor& color) {
    if (!color.isValid())
        return;
    setColor(color);
    emit colorPicked(color);
}

void ColorWell::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QStyleOptionButton bezel;
    bezel.initFrom(this);
    // Drawn pressed while a chooser exists too, not only while the button is held down.
    if (isDown() || chooser_)
        bezel.state |= QStyle::State_Sunken;
    style()->drawControl(QStyle::CE_PushButtonBevel, &bezel, &painter, this);

    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF swatch =
        QRectF(rect()).adjusted(kSwatchInset + 1, kSwatchInset, -kSwatchInset - 1, -kSwatchInset);
    QColor fill = color_;
    if (!isEnabled())
        fill.setAlphaF(0.4f);
    painter.setPen(QPen(palette().color(QPalette::Mid), 1));
    painter.setBrush(fill);
    painter.drawPath(Shapes::continuousRoundedRect(swatch, kRadius - 2));
}

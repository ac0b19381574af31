/*
 * Runs a timer between show and hide; each tick moves the leading spoke on by one and asks for a
 * repaint, which draws the spokes afresh from the current step alone.
 */
#include "Spinner.h"

#include <QPainter>
#include <QTimerEvent>

namespace {

constexpr int kInterval = 80; // ms a spoke; about one turn a second

} // namespace

Spinner::Spinner(QWidget* parent)
    : QWidget(parent) {
    setFixedSize(kSide, kSide);
}

void Spinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer_.start(kInterval, this);
}

void Spinner::hideEvent(QHideEvent* event) {
    timer_.stop();
    QWidget::hideEvent(event);
}

void Spinner::timerEvent(QTimerEvent* event) {
    if (event->timerId() != timer_.timerId())
        return QWidget::timerEvent(event);
    step_ = (step_ + 1) % kSpokes;
    update();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    const double outer = std::min(width(), height()) / 2.0 - 1;
    const double inner = outer * 0.5;
    QColor ink = palette().color(QPalette::WindowText);
    for (int i = 0; i < kSpokes; ++i) {
        // The spoke at the current step is darkest; the ones behind it fade out.
        const int age = (step_ - i + kSpokes) % kSpokes;
        // Opacity falls from 1 at age 0 to 0.2 at age 11. At step 2, spoke 5 has age (2 - 5 + 12)
        // % 12 = 9 and so an opacity of about 0.35.
        ink.setAlphaF(float(1.0 - 0.8 * age / (kSpokes - 1)));
        painter.setPen(QPen(ink, outer * 0.2, Qt::SolidLine, Qt::RoundCap));
        painter.save();
        painter.rotate(360.0 * i / kSpokes);
        // Stops short by half the pen's width, which the round cap adds back.
        painter.drawLine(QPointF(0, -inner), QPointF(0, -outer + outer * 0.1));
        painter.restore();
    }
}

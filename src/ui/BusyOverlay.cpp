/*
 * Stacks a spinner over a line of text and paints a translucent rounded plate behind both. The
 * text is kept only in the child label, which text() reads back, and the plate's colours are taken
 * from the palette at each paint.
 */
#include "BusyOverlay.h"

#include "Shapes.h"
#include "Spinner.h"
#include "Theme.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace {

constexpr int kPadding = 10;
constexpr double kRadius = 8.0;
constexpr double kBackdropOpacity = 0.82;

} // namespace

BusyOverlay::BusyOverlay(const QString& label, QWidget* parent)
    : QWidget(parent)
    , label_(new QLabel(label, this)) {
    auto* indicator = new Spinner(this);
    label_->setAlignment(Qt::AlignCenter);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    layout->setSpacing(8);
    layout->addWidget(indicator, 0, Qt::AlignHCenter);
    layout->addWidget(label_, 0, Qt::AlignHCenter);
    // The clicks meant for the image beneath pass through.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QString BusyOverlay::text() const {
    return label_->text();
}

void BusyOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colors = palette();
    painter.setPen(QPen(Theme::withOpacity(colors.color(QPalette::Mid), 0.6), 1));
    painter.setBrush(Theme::withOpacity(colors.color(QPalette::Window), kBackdropOpacity));
    // Half a pixel in on each side keeps the 1-wide outline inside the widget: at a width of 100
    // its centre runs from 0.5 to 99.5.
    painter.drawPath(
        Shapes::continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRadius));
}

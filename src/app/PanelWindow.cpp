#include "PanelWindow.h"

#include <QPainter>
#include <QVBoxLayout>

namespace {

constexpr int kShadowMargin = 12;
// The shadow's alpha next to the panel, fading to nothing at the margin's edge.
constexpr int kShadowAlpha = 70;

// Drawn above the content, so the content keeps its full width under the line.
class Border final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::Mid));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
};

} // namespace

PanelWindow::PanelWindow(QWidget* content, Qt::WindowFlags flags)
    : QWidget(nullptr, flags)
    , border_(new Border(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(content);
    border_->setAttribute(Qt::WA_TransparentForMouseEvents);
    border_->raise();
}

void PanelWindow::setShadow(bool shadow) {
    shadow_ = shadow;
    setAttribute(Qt::WA_TranslucentBackground, shadow);
    const int margin = shadowMargin();
    layout()->setContentsMargins(margin, margin, margin, margin);
    update();
}

int PanelWindow::shadowMargin() const {
    return shadow_ ? kShadowMargin : 0;
}

QRect PanelWindow::frameRect() const {
    const int margin = shadowMargin();
    return rect().adjusted(margin, margin, -margin, -margin);
}

void PanelWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    border_->setGeometry(frameRect());
    border_->raise();
}

void PanelWindow::paintEvent(QPaintEvent*) {
    if (!shadow_)
        return; // the window's own background
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // Nested rings of low alpha add up to a falloff: a blur's look without blurring, offset
    // down a little as light from above would cast it.
    const QRectF frame = frameRect();
    for (int ring = kShadowMargin; ring > 0; --ring) {
        painter.setBrush(QColor(0, 0, 0, kShadowAlpha / kShadowMargin));
        painter.drawRoundedRect(frame.adjusted(-ring, -ring + 2, ring, ring + 2), ring, ring);
    }
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(frame, palette().window());
}

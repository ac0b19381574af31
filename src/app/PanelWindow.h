#pragma once

#include <QWidget>

// The panel's window: its content with a one-pixel border in the palette's mid colour drawn
// over its edge, so that the edge shows on any desktop, and, where a compositing manager can
// blend it, a soft shadow around it.
class PanelWindow final : public QWidget {
    Q_OBJECT
public:
    PanelWindow(QWidget* content, Qt::WindowFlags flags);

    // Draws the shadow in a transparent margin, or draws none. Call while hidden.
    void setShadow(bool shadow);
    bool hasShadow() const { return shadow_; }
    // The margin the shadow takes on each side; 0 without a shadow.
    int shadowMargin() const;
    // The content's place, border included, in the window's coordinates.
    QRect frameRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* border_;
    bool shadow_ = false;
};

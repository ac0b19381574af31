#pragma once

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QWidget>
#include <memory>
#include <optional>

class BusyOverlay;
class QMimeData;
class ParvelModel;

// The image area of the editor: the result (or the original, for Before and while there is
// no result) fitted into the view, over a checkerboard where the result is transparent, with
// the busy overlay while the background is being removed. A click on the image asks the model
// to keep the subject under it; a drag takes the result out to other applications.
class PreviewView final : public QWidget {
    Q_OBJECT
public:
    explicit PreviewView(ParvelModel& model, QWidget* parent = nullptr);

    // The image the view shows now, if any.
    std::optional<QImage> shownImage() const;
    // Where the shown image sits: fitted into the view (small images enlarged), centred. Empty
    // when there is no image.
    QRectF imageArea() const;
    BusyOverlay& busyOverlay() const { return *busy_; }

    QSize sizeHint() const override;

    // What dragging the result out offers: its PNG, and the same PNG as a file in the model's
    // private folder named after the source. nullptr when there is no result to give.
    std::unique_ptr<QMimeData> dragData() const;

signals:
    // A click on the image, in normalized image coordinates; the model's tap() receives it.
    void tapped(QPointF normalized);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void refresh();
    void placeBusyOverlay();
    // The image area's layers, at the device's pixel density.
    QImage renderLayers(const QImage& image, QSizeF area) const;
    const QImage& scaledForArea(const QImage& image, QSize pixels) const;

    ParvelModel& model_;
    BusyOverlay* busy_;
    std::optional<QPointF> pressedAt_;
    // The last smoothly scaled image, while neither the image nor the area change.
    mutable QImage scaled_;
    mutable qint64 scaledFrom_ = 0;
};

#include "PreviewView.h"

#include "BusyOverlay.h"
#include "Checkerboard.h"
#include "ParvelModel.h"
#include "Shapes.h"
#include "Theme.h"

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>
#include <cmath>

namespace {

constexpr double kSquare = 10.0;
constexpr double kDimmedOpacity = 0.4;
constexpr double kCornerRadius = 6.0;
constexpr double kOutlineOpacity = 0.3;
// A press and release closer than this on both axes is a click, not a drag.
constexpr double kClickSlop = 4.0;
// The longest side of the picture that follows the pointer in a drag.
constexpr int kDragThumbnail = 96;

} // namespace

PreviewView::PreviewView(ParvelModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , busy_(new BusyOverlay(QStringLiteral("Removing background\u2026"), this)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    for (auto changed : {&ParvelModel::originalChanged, &ParvelModel::resultChanged,
                         &ParvelModel::showOriginalChanged, &ParvelModel::isProcessingChanged,
                         &ParvelModel::backgroundChanged})
        connect(&model_, changed, this, &PreviewView::refresh);
    connect(this, &PreviewView::tapped, &model_, &ParvelModel::tap);
    refresh();
}

std::optional<QImage> PreviewView::shownImage() const {
    if (model_.showOriginal())
        return model_.original();
    return model_.result() ? model_.result() : model_.original();
}

QRectF PreviewView::imageArea() const {
    const std::optional<QImage> image = shownImage();
    if (!image || image->isNull())
        return {};
    const double w = image->width(), h = image->height();
    const double scale = std::min(width() / w, height() / h);
    const QSizeF area(w * scale, h * scale);
    return {QPointF((width() - area.width()) / 2, (height() - area.height()) / 2), area};
}

QSize PreviewView::sizeHint() const {
    return {392, 300};
}

void PreviewView::refresh() {
    busy_->setVisible(model_.isProcessing());
    placeBusyOverlay();
    update();
}

void PreviewView::placeBusyOverlay() {
    const QRectF area = imageArea();
    const QPointF centre = area.isEmpty() ? QRectF(rect()).center() : area.center();
    const QSize size = busy_->sizeHint();
    busy_->setGeometry(QRect(
        QPoint(qRound(centre.x() - size.width() / 2.0), qRound(centre.y() - size.height() / 2.0)),
        size));
}

void PreviewView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeBusyOverlay();
}

const QImage& PreviewView::scaledForArea(const QImage& image, QSize pixels) const {
    // Scaled ahead of drawing: Qt's smooth scaling averages the pixels a large image shrinks
    // over, where drawing it scaled would only interpolate between neighbours.
    if (scaledFrom_ != image.cacheKey() || scaled_.size() != pixels) {
        scaled_ = image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        scaledFrom_ = image.cacheKey();
    }
    return scaled_;
}

QImage PreviewView::renderLayers(const QImage& image, QSizeF area) const {
    const qreal ratio = devicePixelRatioF();
    const QSize pixels(std::max(1, int(std::ceil(area.width() * ratio))),
                       std::max(1, int(std::ceil(area.height() * ratio))));
    QImage layers(pixels, QImage::Format_ARGB32_Premultiplied);
    layers.setDevicePixelRatio(ratio);
    layers.fill(Qt::transparent);
    QPainter painter(&layers);
    const bool hasResult = model_.result().has_value();
    if (!model_.showOriginal() && model_.usesTransparency() && hasResult)
        Checkerboard(kSquare).paint(painter, area);
    painter.setOpacity(hasResult || model_.showOriginal() ? 1.0 : kDimmedOpacity);
    painter.drawImage(QRectF(QPointF(0, 0), area), scaledForArea(image, pixels));
    return layers;
}

void PreviewView::paintEvent(QPaintEvent*) {
    const std::optional<QImage> image = shownImage();
    const QRectF area = imageArea();
    if (!image || area.isEmpty())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QPainterPath clip = Shapes::continuousRoundedRect(area, kCornerRadius);
    // The layers fill the rounded shape as a texture, so its corners are antialiased, which a
    // clip path would not give.
    QBrush layers(renderLayers(*image, area.size()));
    layers.setTransform(QTransform::fromTranslate(area.left(), area.top()));
    painter.setPen(Qt::NoPen);
    painter.setBrush(layers);
    painter.drawPath(clip);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Theme::withOpacity(Theme::secondary(), kOutlineOpacity), 1));
    painter.drawPath(clip);
}

void PreviewView::mousePressEvent(QMouseEvent* event) {
    // Only the image area takes clicks; the empty bands beside it do not.
    if (event->button() != Qt::LeftButton || !imageArea().contains(event->position())) {
        pressedAt_.reset();
        return event->ignore();
    }
    pressedAt_ = event->position();
}

std::unique_ptr<QMimeData> PreviewView::dragData() const {
    if (!model_.result())
        return nullptr;
    // The encoding may still be running; a drag waits for it, as a file must exist to drop.
    const std::optional<QByteArray> png = model_.resultPNG().get();
    const std::optional<QString> file = model_.writeExportFile();
    if (!png || !file)
        return nullptr;
    auto data = std::make_unique<QMimeData>();
    data->setData(QStringLiteral("image/png"), *png);
    data->setUrls({QUrl::fromLocalFile(*file)});
    return data;
}

void PreviewView::mouseMoveEvent(QMouseEvent* event) {
    if (!pressedAt_ || !(event->buttons() & Qt::LeftButton) ||
        (event->position() - *pressedAt_).manhattanLength() < QApplication::startDragDistance())
        return event->ignore();
    pressedAt_.reset(); // a drag, not a click
    std::unique_ptr<QMimeData> data = dragData();
    if (!data)
        return;
    auto* drag = new QDrag(this);
    drag->setMimeData(data.release());
    QPixmap thumbnail = QPixmap::fromImage(
        model_.result()->scaled(QSize(kDragThumbnail, kDragThumbnail) * devicePixelRatioF(),
                                Qt::KeepAspectRatio, Qt::SmoothTransformation));
    thumbnail.setDevicePixelRatio(devicePixelRatioF());
    drag->setPixmap(thumbnail);
    drag->exec(Qt::CopyAction);
}

void PreviewView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !pressedAt_)
        return event->ignore();
    const QPointF start = *std::exchange(pressedAt_, std::nullopt);
    const QPointF end = event->position();
    const QRectF area = imageArea();
    if (std::abs(end.x() - start.x()) >= kClickSlop ||
        std::abs(end.y() - start.y()) >= kClickSlop || area.isEmpty())
        return;
    // Not clamped: a click that ends just past the edge reads the nearest edge pixel later.
    const QPointF inArea = end - area.topLeft();
    emit tapped(QPointF(inArea.x() / area.width(), inArea.y() / area.height()));
}

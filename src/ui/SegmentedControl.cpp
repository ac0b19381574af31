/*
 * Draws a row of segments and turns clicks and arrow keys into a selection. Painting, hit testing
 * and the focus frame all take their geometry from one computation of the segment edges, so what
 * is drawn and what reacts agree. Pointer and keyboard input end in one function that checks the
 * index, stores it and emits the signal, while a value set from code bypasses the signal. A press
 * is only remembered; the release decides.
 */
#include "SegmentedControl.h"

#include "Shapes.h"
#include "Theme.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>

namespace {

constexpr int kPadding = 10;     // text to segment edge
constexpr int kLeastPadding = 5; // where the width is short
constexpr int kExtraHeight = 10; // above and below the text, together
constexpr double kRadius = 6.0;
constexpr double kInset = 2.0; // the selected segment inside the track

} // namespace

SegmentedControl::SegmentedControl(const QStringList& titles, QWidget* parent)
    : QWidget(parent)
    , titles_(titles) {
    // Focus comes by click as well as by Tab, so the arrow keys work right after a click.
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);
}

// An index out of range leaves the selection as it was.
void SegmentedControl::setCurrentIndex(int index) {
    if (index < 0 || index >= count())
        return;
    current_ = index;
    update();
}

QList<int> SegmentedControl::edges() const {
    QList<int> edges{0};
    // Multiplying before dividing makes the last edge land exactly on the width: 100 pixels in 3
    // segments give 0, 33, 66, 100.
    if (width() >= sizeHint().width()) {
        for (int i = 1; i <= count(); ++i)
            edges << width() * i / count();
        return edges;
    }
    // What the titles leave of the width, negative when even they do not fit. Each segment gets
    // the difference of two rounded running shares, so the parts add up to the whole: a rest of 20
    // over 3 segments is dealt out as 6, 7 and 7.
    int rest = width();
    for (const QString& title : titles_)
        rest -= fontMetrics().horizontalAdvance(title);
    for (int i = 0; i < count(); ++i)
        edges << edges.last() + fontMetrics().horizontalAdvance(titles_.at(i)) +
                     rest * (i + 1) / count() - rest * i / count();
    return edges;
}

// There is one edge more than there are segments, so index + 1 is valid for the last one too. An
// index out of range gives a null rectangle.
QRect SegmentedControl::segmentRect(int index) const {
    if (index < 0 || index >= count())
        return {};
    const QList<int> edges = this->edges();
    return {edges.at(index), 0, edges.at(index + 1) - edges.at(index), height()};
}

QSize SegmentedControl::sizeHint() const {
    int widest = 0;
    for (const QString& title : titles_)
        widest = std::max(widest, fontMetrics().horizontalAdvance(title));
    // Every segment is sized for the widest title: three titles, the widest 40, ask for 3 * (40 +
    // 20) = 180.
    return {count() * (widest + 2 * kPadding), fontMetrics().height() + kExtraHeight};
}

QSize SegmentedControl::minimumSizeHint() const {
    int titles = 0;
    for (const QString& title : titles_)
        titles += fontMetrics().horizontalAdvance(title);
    return {titles + count() * 2 * kLeastPadding, sizeHint().height()};
}

int SegmentedControl::segmentAt(QPoint point) const {
    for (int i = 0; i < count(); ++i) {
        if (segmentRect(i).contains(point))
            return i;
    }
    return -1;
}

// Callers rely on the range check: an arrow key at either end and a click outside the segments
// pass an index out of range, and nothing happens. Choosing the segment already selected does
// emit. The index is stored first, so a slot that reads currentIndex() sees the new one.
void SegmentedControl::choose(int index) {
    if (index < 0 || index >= count())
        return;
    current_ = index;
    update();
    emit activated(index);
}

void SegmentedControl::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    pressed_ = segmentAt(event->position().toPoint());
    update();
}

void SegmentedControl::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    // Qt sends the release to the widget that got the press, even from outside it, so dragging off
    // a segment before letting go cancels the choice.
    const int released = segmentAt(event->position().toPoint());
    const int pressed = std::exchange(pressed_, -1);
    update();
    if (released == pressed)
        choose(released);
}

void SegmentedControl::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Left:
        return choose(current_ - 1);
    case Qt::Key_Right:
        return choose(current_ + 1);
    default:
        return QWidget::keyPressEvent(event);
    }
}

void SegmentedControl::changeEvent(QEvent* event) {
    // A disabled widget gets no mouse release, so a press under way would otherwise stay marked.
    if (event->type() == QEvent::EnabledChange)
        pressed_ = -1;
    QWidget::changeEvent(event);
}

void SegmentedControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colors = palette();
    const bool enabled = isEnabled();
    const QColor text = colors.color(QPalette::ButtonText);
    const QColor track =
        Theme::mix(colors.color(QPalette::Button), colors.color(QPalette::Dark), 0.15);

    // Half a pixel inwards, the one-pixel outline runs through pixel centres and stays inside the
    // widget.
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(colors.color(QPalette::Mid), 1));
    painter.setBrush(track);
    painter.drawPath(Shapes::continuousRoundedRect(bounds, kRadius));

    for (int i = 0; i < count(); ++i) {
        const QRectF segment = segmentRect(i);
        const bool selected = i == current_;
        if (selected) {
            // Asking for the Active group keeps the accent colour while the window is inactive.
            QColor fill = enabled ? colors.color(QPalette::Active, QPalette::Highlight)
                                  : Theme::mix(track, colors.color(QPalette::Dark), 0.35);
            if (i == pressed_)
                fill = fill.darker(115);
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            const QRectF knob = segment.adjusted(kInset, kInset, -kInset, -kInset);
            painter.drawPath(Shapes::continuousRoundedRect(knob, kRadius - kInset));
        } else if (i == pressed_) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(Theme::mix(track, colors.color(QPalette::Dark), 0.25));
            painter.drawPath(Shapes::continuousRoundedRect(
                segment.adjusted(kInset, kInset, -kInset, -kInset), kRadius - kInset));
        }
        // A hairline between two unselected neighbours.
        if (i > 0 && !selected && i - 1 != current_) {
            // With segment 1 of 0 to 3 selected, only the line before segment 3 is drawn.
            painter.setPen(QPen(colors.color(QPalette::Mid), 1));
            const double x = segment.left() + 0.5;
            painter.drawLine(QPointF(x, segment.top() + 6), QPointF(x, segment.bottom() - 6));
        }
        QColor ink =
            selected && enabled ? colors.color(QPalette::Active, QPalette::HighlightedText) : text;
        painter.setPen(ink);
        painter.drawText(segment, Qt::AlignCenter, titles_.at(i));
    }

    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = segmentRect(current_).adjusted(3, 3, -3, -3);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
    }
}

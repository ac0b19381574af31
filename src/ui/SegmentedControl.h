#pragma once

#include <QStringList>
#include <QWidget>

// A row of mutually exclusive segments, one of them selected: the picker Qt lacks. Segments
// share the width equally where it holds every title so; where it is narrower, as under a
// large font, each has its title's width and an equal part of the rest. It shows a value;
// `activated` tells that the user chose one.
class SegmentedControl final : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedControl(const QStringList& titles, QWidget* parent = nullptr);

    int count() const { return int(titles_.size()); }
    QString title(int index) const { return titles_.value(index); }
    int currentIndex() const { return current_; }
    // Shows the segment as selected; no signal.
    void setCurrentIndex(int index);
    QRect segmentRect(int index) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // The user chose this segment, by pointer or keyboard.
    void activated(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int segmentAt(QPoint point) const;
    // The left edge of each segment and the right edge of the last.
    QList<int> edges() const;
    void choose(int index);

    QStringList titles_;
    int current_ = 0;
    int pressed_ = -1;
};

#pragma once

#include <QBasicTimer>
#include <QWidget>

// An indeterminate progress indicator: spokes around a centre, the brightest one going round.
// It turns only while shown.
class Spinner final : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(QWidget* parent = nullptr);

    QSize sizeHint() const override { return {kSide, kSide}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    static constexpr int kSide = 22;
    static constexpr int kSpokes = 12;
    QBasicTimer timer_;
    int step_ = 0;
};

#pragma once

#include <QWidget>

class QLabel;

// An indeterminate progress indicator with its label on a translucent rounded backdrop.
class BusyOverlay final : public QWidget {
    Q_OBJECT
public:
    explicit BusyOverlay(const QString& label, QWidget* parent = nullptr);

    QString text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* label_;
};

#pragma once

#include <QAbstractButton>

// A button drawn as its text alone, with no bezel, so that it reads like the text beside it.
class PlainButton final : public QAbstractButton {
    Q_OBJECT
public:
    explicit PlainButton(const QString& text, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

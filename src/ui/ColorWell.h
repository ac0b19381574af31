#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QColorDialog>
#include <QPointer>

// A swatch of the current colour that opens a colour chooser without an opacity control.
// Every colour the user picks in it is reported at once; Cancel reports the colour the
// chooser opened with again.
class ColorWell final : public QAbstractButton {
    Q_OBJECT
public:
    explicit ColorWell(QWidget* parent = nullptr);

    QColor color() const { return color_; }
    // Shows the colour; no signal.
    void setColor(const QColor& color);
    // The open chooser, if any.
    QColorDialog* chooser() const { return chooser_; }

    QSize sizeHint() const override;

signals:
    // The user picked this colour.
    void colorPicked(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void openChooser();
    void pick(const QColor& color);

    QColor color_;
    QPointer<QColorDialog> chooser_;
};

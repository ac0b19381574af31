#pragma once

#include <QWidget>

class ParvelModel;
class QLabel;
class QPushButton;

// The empty state: an invitation to bring an image in, with buttons for the ways other than
// dropping. While a drag with an image hovers over the panel it is drawn `targeted`.
class DropZone final : public QWidget {
    Q_OBJECT
public:
    explicit DropZone(ParvelModel& model, QWidget* parent = nullptr);

    bool targeted() const { return targeted_; }
    void setTargeted(bool targeted);

    QPushButton& chooseButton() const { return *choose_; }
    QPushButton& pasteButton() const { return *paste_; }
    QPushButton& screenshotButton() const { return *screenshot_; }
    // What to install before a screenshot can be taken, under the buttons when nothing is.
    QLabel& screenshotHint() const { return *screenshotHint_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void refreshIcon();
    void showScreenshotHint();

    ParvelModel& model_;
    QLabel* icon_;
    QPushButton* choose_;
    QPushButton* paste_;
    QPushButton* screenshot_;
    QLabel* screenshotHint_;
    bool targeted_ = false;
};

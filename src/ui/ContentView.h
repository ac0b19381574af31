#pragma once

#include <QWidget>

class DropZone;
class EditorView;
class ParvelModel;
class QLabel;
class PlainButton;

// The panel's root view: the drop zone while there is no image, the editor while there is
// one, the error line and the footer. The whole panel, padding included, takes drops.
class ContentView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 420;
    static constexpr int kPadding = 14;

    explicit ContentView(ParvelModel& model, QWidget* parent = nullptr);

    ParvelModel& model() const { return model_; }
    // Whether an acceptable drag is over the panel.
    bool targeted() const { return targeted_; }

    DropZone& dropZone() const { return *dropZone_; }
    EditorView& editor() const { return *editor_; }
    QLabel& errorLine() const { return *error_; }
    PlainButton& quitButton() const { return *quit_; }

    // Its fixed width, and as tall as the content is at that width.
    QSize sizeHint() const override;

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QWidget* makeFooter();
    void setTargeted(bool targeted);
    void showMode();
    void showError();

    ParvelModel& model_;
    DropZone* dropZone_;
    EditorView* editor_;
    QLabel* error_;
    PlainButton* quit_ = nullptr;
    bool targeted_ = false;
};

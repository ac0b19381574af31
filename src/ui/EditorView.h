#pragma once

#include <QWidget>

class ColorWell;
class ParvelModel;
class PreviewView;
class QLabel;
class QPushButton;
class QSlider;
class SegmentedControl;

// The working area while an image is loaded: start over and paste, Before/After, the
// preview, keeping one subject, feather, background and export. It keeps no state: every
// control shows the model and writes to it.
class EditorView final : public QWidget {
    Q_OBJECT
public:
    explicit EditorView(ParvelModel& model, QWidget* parent = nullptr);

    // The feather slider moves in hundredths, so that it is continuous for the eye.
    static constexpr int kFeatherSteps = 100;
    static constexpr double kFeatherMaximum = 20.0;

    QPushButton& newButton() const { return *new_; }
    QPushButton& pasteButton() const { return *paste_; }
    SegmentedControl& beforeAfter() const { return *beforeAfter_; }
    PreviewView& preview() const { return *preview_; }
    QWidget& subjectRow() const { return *subjectRow_; }
    QLabel& subjectHint() const { return *subjectHint_; }
    QPushButton& allSubjectsButton() const { return *allSubjects_; }
    // Switches between the combined reading and the other one, where the model offers it.
    QPushButton& otherReadingButton() const { return *otherReading_; }
    QSlider& featherSlider() const { return *feather_; }
    QLabel& featherValue() const { return *featherValue_; }
    SegmentedControl& backgroundPicker() const { return *background_; }
    ColorWell& colorWell() const { return *colorWell_; }
    QWidget& exportRow() const { return *exportRow_; }
    QPushButton& copyButton() const { return *copy_; }
    QPushButton& saveButton() const { return *save_; }
    QLabel& statusText() const { return *status_; }

private:
    QWidget* makeTopRow();
    QWidget* makeSubjectRow();
    QWidget* makeFeatherRow();
    QWidget* makeBackgroundRow();
    QWidget* makeExportRow();
    void connectModel();

    void showResultState();
    void showSelection();
    void showFeather();
    void showBackground();
    void showStatus();

    ParvelModel& model_;
    QPushButton* new_ = nullptr;
    QPushButton* paste_ = nullptr;
    SegmentedControl* beforeAfter_ = nullptr;
    PreviewView* preview_ = nullptr;
    QWidget* subjectRow_ = nullptr;
    QLabel* subjectHint_ = nullptr;
    QPushButton* allSubjects_ = nullptr;
    QLabel* subjectIcon_ = nullptr;
    QPushButton* otherReading_ = nullptr;
    QSlider* feather_ = nullptr;
    QLabel* featherValue_ = nullptr;
    SegmentedControl* background_ = nullptr;
    ColorWell* colorWell_ = nullptr;
    QWidget* exportRow_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPushButton* save_ = nullptr;
    QLabel* status_ = nullptr;
};

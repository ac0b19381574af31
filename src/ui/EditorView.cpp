/*
 * Builds the editing panel as one column of rows and keeps its controls in step with the model in
 * both directions. A user action on a control calls a setter or an action of the model; the
 * model's change signal then runs one of the show functions, which reads the model again and
 * updates the widgets. The show functions use the widgets from the make functions without null
 * checks, so the rows must be built before connectModel() runs. The model is held by reference and
 * must outlive the view.
 */
#include "EditorView.h"

#include "ColorWell.h"
#include "Controls.h"
#include "Icons.h"
#include "ParvelModel.h"
#include "PreviewView.h"
#include "ProminentButton.h"
#include "SegmentedControl.h"
#include "WrapLayout.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QStyle>
#include <QVBoxLayout>
#include <cmath>
#include <cstdio>

namespace {

constexpr int kSpacing = 10;
constexpr int kPreviewHeight = 300;
// Widths as the panel was drawn; wider where the font needs it.
constexpr int kBeforeAfterWidth = 140;
constexpr int kFeatherLabelWidth = 56;
constexpr int kFeatherValueWidth = 24;
constexpr int kBackgroundLabelWidth = 70;

const QString kClickHint = QStringLiteral("Click a subject to keep only that one");
const QString kKeepingHint = QStringLiteral("Keeping one subject");
const QString kOtherReading = QStringLiteral("Other reading");
const QString kOtherReadingTip = QStringLiteral("Switch between the two readings of the image");

// Returns the widest advance over the labels "0" to "20", both ends included. Each number is
// measured because digits can differ in width in a proportional font, so the largest number need
// not be the widest.
int featherValueWidth(const QFont& font) {
    const QFontMetrics metrics(font);
    int widest = 0;
    for (int value = 0; value <= int(EditorView::kFeatherMaximum); ++value)
        widest = std::max(widest, metrics.horizontalAdvance(QString::number(value)));
    return widest;
}

} // namespace

EditorView::EditorView(ParvelModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model) {
    setObjectName(QStringLiteral("editor"));
    preview_ = new PreviewView(model_, this);
    // A fixed height keeps the rows below in place whatever the proportions of the image, which
    // the preview fits inside its own bounds.
    preview_->setFixedHeight(kPreviewHeight);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(kSpacing);
    column->addWidget(makeTopRow());
    column->addWidget(preview_);
    column->addWidget(makeSubjectRow());
    column->addWidget(makeFeatherRow());
    column->addWidget(makeBackgroundRow());
    column->addWidget(makeExportRow());
    connectModel();
}

// New and Paste stay usable while there is no result; showResultState() disables only the
// segmented control in this row.
QWidget* EditorView::makeTopRow() {
    WrapLayout* items = nullptr;
    QWidget* row = Controls::row(this, &items);
    new_ = Controls::button(QStringLiteral("New"), QStringLiteral("plus"), row);
    paste_ = Controls::button({}, QStringLiteral("doc.on.clipboard"), row);
    paste_->setToolTip(QStringLiteral("Paste image from clipboard"));
    // The button has an icon but no title, so a screen reader needs this name to announce it.
    paste_->setAccessibleName(QStringLiteral("Paste"));
    paste_->setShortcut(QKeySequence::Paste);
    beforeAfter_ = new SegmentedControl({QStringLiteral("After"), QStringLiteral("Before")}, row);
    beforeAfter_->setMinimumWidth(kBeforeAfterWidth);
    beforeAfter_->setAccessibleName(QStringLiteral("After or Before"));
    items->addWidget(new_);
    items->addWidget(paste_);
    items->addStretch();
    items->addWidget(beforeAfter_);

    connect(new_, &QPushButton::clicked, &model_, &ParvelModel::reset);
    connect(paste_, &QPushButton::clicked, &model_, &ParvelModel::paste);
    // Segment 0 is "After" (false), segment 1 "Before" (true).
    connect(beforeAfter_, &SegmentedControl::activated, &model_,
            [this](int index) { model_.setShowOriginal(index == 1); });
    return row;
}

// Holds two independent offers, keeping one subject and switching the reading. showSelection()
// therefore hides the parts separately, and the whole row only when neither offer applies.
QWidget* EditorView::makeSubjectRow() {
    WrapLayout* items = nullptr;
    subjectRow_ = Controls::row(this, &items);
    QWidget* row = subjectRow_;
    subjectIcon_ = Controls::symbol(
        QStringLiteral("hand.tap"), Theme::Ink::secondary,
        [row] { return row->style()->pixelMetric(QStyle::PM_SmallIconSize); }, row);
    subjectHint_ =
        Controls::label(kClickHint, Theme::TextStyle::caption, subjectRow_, Theme::Ink::secondary);
    subjectHint_->setWordWrap(true);
    allSubjects_ = Controls::button(QStringLiteral("All subjects"), {}, subjectRow_);
    Controls::makeSmall(*allSubjects_);
    otherReading_ = Controls::button(kOtherReading, {}, subjectRow_);
    otherReading_->setCheckable(true);
    otherReading_->setToolTip(kOtherReadingTip);
    Controls::makeSmall(*otherReading_);
    items->addWidget(subjectIcon_);
    items->addWidget(subjectHint_, 1);
    items->addWidget(allSubjects_);
    items->addWidget(otherReading_);
    connect(allSubjects_, &QPushButton::clicked, &model_, &ParvelModel::showAllSubjects);
    // clicked carries the checked state after the toggle and is not emitted by setChecked(), so
    // showSelection() can set the button without writing back to the model.
    connect(otherReading_, &QPushButton::clicked, &model_, &ParvelModel::setShowsOtherReading);
    return subjectRow_;
}

QWidget* EditorView::makeFeatherRow() {
    WrapLayout* items = nullptr;
    QWidget* row = Controls::row(this, &items);
    QLabel* title = Controls::leadingLabel(QStringLiteral("Feather"), kFeatherLabelWidth, row);
    feather_ = new QSlider(Qt::Horizontal, row);
    // The slider holds integers, so the range 0.0 to 20.0 becomes 0 to 2000. A single step moves
    // 10 positions, or 0.1, and a page step moves 100, or 1.0.
    feather_->setRange(0, int(kFeatherMaximum * kFeatherSteps));
    feather_->setSingleStep(kFeatherSteps / 10);
    feather_->setPageStep(kFeatherSteps);
    featherValue_ = new QLabel(row);
    featherValue_->setAlignment(Qt::AlignCenter);
    QLabel* value = featherValue_;
    // The font is set before the width because the width is measured in that font; setting both in
    // one callback keeps them matched.
    Theme::follow(*featherValue_, [value] {
        value->setFont(Theme::monospacedDigits());
        // As wide as the widest value, so that the slider does not move as the value changes.
        value->setFixedWidth(std::max(kFeatherValueWidth, featherValueWidth(value->font())));
    });
    items->addWidget(title);
    items->addWidget(feather_, 1);
    items->addWidget(featherValue_);
    // Every position the knob passes writes the model, not only where the drag ends.
    connect(feather_, &QSlider::valueChanged, &model_,
            [this](int value) { model_.setFeather(double(value) / kFeatherSteps); });
    return row;
}

// The segments follow the order of BackgroundChoice::allCases(), and the index is the only link
// between the two: segment 0 writes the first case. showBackground() uses the same order for the
// way back, so both must keep reading the same list.
QWidget* EditorView::makeBackgroundRow() {
    WrapLayout* items = nullptr;
    QWidget* row = Controls::row(this, &items);
    QLabel* title =
        Controls::leadingLabel(QStringLiteral("Background"), kBackgroundLabelWidth, row);
    QStringList choices;
    for (const BackgroundChoice choice : BackgroundChoice::allCases())
        choices << choice.rawValue();
    background_ = new SegmentedControl(choices, row);
    background_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    background_->setAccessibleName(QStringLiteral("Background"));
    colorWell_ = new ColorWell(row);
    colorWell_->setAccessibleName(QStringLiteral("Custom colour"));
    items->addWidget(title);
    items->addWidget(background_, 1);
    items->addWidget(colorWell_);
    connect(background_, &SegmentedControl::activated, &model_,
            [this](int index) { model_.setBackground(BackgroundChoice::allCases().value(index)); });
    connect(colorWell_, &ColorWell::colorPicked, &model_, &ParvelModel::setCustomColor);
    return row;
}

QWidget* EditorView::makeExportRow() {
    WrapLayout* items = nullptr;
    exportRow_ = Controls::row(this, &items);
    copy_ = Controls::button(QStringLiteral("Copy PNG"), QStringLiteral("doc.on.doc"), exportRow_);
    save_ = new ProminentButton(QStringLiteral("Save PNG\u2026"),
                                QStringLiteral("square.and.arrow.down"), exportRow_);
    status_ = Controls::label({}, Theme::TextStyle::caption, exportRow_, Theme::Ink::secondary);
    items->addWidget(copy_);
    items->addWidget(save_);
    items->addStretch();
    items->addWidget(status_);
    connect(copy_, &QPushButton::clicked, &model_, &ParvelModel::copyPNG);
    connect(save_, &QPushButton::clicked, &model_, &ParvelModel::savePNG);
    return exportRow_;
}

// Signals report only later changes, so each show function also runs once here to display the
// model's present state. Where a function reads several properties, the signal of each is
// connected to it; a further property read there needs its own connection, or the control goes
// stale.
void EditorView::connectModel() {
    connect(&model_, &ParvelModel::resultChanged, this, &EditorView::showResultState);
    connect(&model_, &ParvelModel::showOriginalChanged, this, &EditorView::showResultState);
    connect(&model_, &ParvelModel::canSelectChanged, this, &EditorView::showSelection);
    connect(&model_, &ParvelModel::selectedInstanceChanged, this, &EditorView::showSelection);
    connect(&model_, &ParvelModel::otherReadingChanged, this, &EditorView::showSelection);
    connect(&model_, &ParvelModel::featherChanged, this, &EditorView::showFeather);
    connect(&model_, &ParvelModel::backgroundChanged, this, &EditorView::showBackground);
    connect(&model_, &ParvelModel::customColorChanged, this, &EditorView::showBackground);
    connect(&model_, &ParvelModel::statusMessageChanged, this, &EditorView::showStatus);
    showResultState();
    showSelection();
    showFeather();
    showBackground();
    showStatus();
}

void EditorView::showResultState() {
    const bool hasResult = model_.result().has_value();
    beforeAfter_->setCurrentIndex(model_.showOriginal() ? 1 : 0);
    beforeAfter_->setEnabled(hasResult);
    // Disabling a parent widget disables its children, so the Copy and Save buttons need no calls
    // of their own.
    exportRow_->setEnabled(hasResult);
}

void EditorView::showSelection() {
    const bool selected = model_.selectedInstance().has_value();
    const bool canSelect = model_.canSelect(), offered = model_.offersOtherReading();
    subjectRow_->setVisible(canSelect || offered);
    subjectIcon_->setVisible(canSelect);
    subjectHint_->setVisible(canSelect);
    subjectHint_->setText(selected ? kKeepingHint : kClickHint);
    // This depends on the selection alone, but the button is a child of the row and disappears
    // with it when the row is hidden.
    allSubjects_->setVisible(selected);
    otherReading_->setVisible(offered);
    otherReading_->setChecked(model_.showsOtherReading());
}

void EditorView::showFeather() {
    // The slider shows the model; showing it must not write it back.
    const QSignalBlocker quiet(feather_);
    // Rounded, not truncated: position 29 is stored as 0.29, and 0.29 * 100 gives slightly less
    // than 29 in floating point, so a plain cast would pull the knob back to 28.
    feather_->setValue(int(std::lround(model_.feather() * kFeatherSteps)));
    // The C library's rounding (half to even), which Qt's own formatting does not follow.
    char text[32];
    // A feather of 2.5 shows "2" and 3.5 shows "4", while the slider keeps the fraction.
    std::snprintf(text, sizeof text, "%.0f", model_.feather());
    featherValue_->setText(QString::fromLatin1(text));
}

void EditorView::showBackground() {
    const BackgroundChoice choice = model_.background();
    background_->setCurrentIndex(int(BackgroundChoice::allCases().indexOf(choice)));
    colorWell_->setVisible(choice == BackgroundChoice::custom);
    // Set even while the well is hidden, so that it has the current colour when it appears.
    colorWell_->setColor(model_.customColor());
}

// A missing message hides the label; a message that is present but empty would leave it visible
// without text.
void EditorView::showStatus() {
    const std::optional<QString>& status = model_.statusMessage();
    status_->setVisible(status.has_value());
    status_->setText(status.value_or(QString()));
}

#include "ContentView.h"

#include "Controls.h"
#include "DropZone.h"
#include "EditorView.h"
#include "Icons.h"
#include "MimeTypes.h"
#include "ParvelModel.h"
#include "PlainButton.h"
#include "WrapLayout.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QLabel>
#include <QMimeData>
#include <QVBoxLayout>

namespace {

constexpr int kSpacing = 12;

// Taken as a copy whenever the source allows it: a move would let the source delete the
// user's file once we have it.
void acceptAsCopy(QDropEvent& event) {
    if (event.possibleActions().testFlag(Qt::CopyAction)) {
        event.setDropAction(Qt::CopyAction);
        event.accept();
    } else {
        event.acceptProposedAction();
    }
}

// Qt knows a drag's source only when the drag started in this application: the preview's own
// image dragged out and let go over the panel, which must not start it over.
bool fromThisApplication(const QDropEvent& event) {
    return event.source() != nullptr;
}

} // namespace

ContentView::ContentView(ParvelModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , dropZone_(new DropZone(model, this))
    , editor_(new EditorView(model, this))
    , error_(Controls::label({}, Theme::TextStyle::caption, this, Theme::Ink::red)) {
    setObjectName(QStringLiteral("content"));
    setFixedWidth(kWidth);
    setAcceptDrops(true);
    error_->setObjectName(QStringLiteral("errorLine"));
    error_->setWordWrap(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    column->setSpacing(kSpacing);
    column->addWidget(dropZone_);
    column->addWidget(editor_);
    column->addWidget(error_);
    column->addWidget(makeFooter());

    connect(&model_, &ParvelModel::originalChanged, this, &ContentView::showMode);
    connect(&model_, &ParvelModel::isProcessingChanged, this, &ContentView::showMode);
    connect(&model_, &ParvelModel::errorMessageChanged, this, &ContentView::showError);
    showMode();
    showError();
}

QWidget* ContentView::makeFooter() {
    WrapLayout* items = nullptr;
    QWidget* footer = Controls::row(this, &items);
    WrapLayout* labelItems = nullptr;
    QWidget* label = Controls::row(footer, &labelItems);
    labelItems->setSpacing(4);
    // As tall as the note's text.
    QLabel* lock = Controls::symbol(
        QStringLiteral("lock.fill"), Theme::Ink::secondary,
        [] { return QFontMetrics(Theme::font(Theme::TextStyle::caption2)).height(); }, label);
    QLabel* note = Controls::label(QStringLiteral("Processed on-device. Nothing is uploaded."),
                                   Theme::TextStyle::caption2, label, Theme::Ink::secondary);
    note->setWordWrap(true);
    quit_ = new PlainButton(QStringLiteral("Quit"), footer);
    Theme::style(*quit_, Theme::TextStyle::caption2, Theme::Ink::secondary);
    // No confirmation, whatever the model is doing; nothing is saved.
    connect(quit_, &PlainButton::clicked, qApp, &QApplication::quit, Qt::QueuedConnection);

    labelItems->addWidget(lock);
    labelItems->addWidget(note, 1);
    items->addWidget(label, 1);
    items->addWidget(quit_);
    return footer;
}

QSize ContentView::sizeHint() const {
    return {kWidth, layout()->totalHeightForWidth(kWidth)};
}

void ContentView::showMode() {
    // An image being decoded shows as processing, before there is anything to show.
    const bool editing = model_.original().has_value() || model_.isProcessing();
    // Hide first, so that the two are never shown together, not even for one layout pass.
    (editing ? static_cast<QWidget*>(dropZone_) : editor_)->hide();
    (editing ? static_cast<QWidget*>(editor_) : dropZone_)->show();
}

void ContentView::showError() {
    const std::optional<QString>& message = model_.errorMessage();
    error_->setText(message.value_or(QString()));
    error_->setVisible(message.has_value());
}

void ContentView::setTargeted(bool targeted) {
    targeted_ = targeted;
    dropZone_->setTargeted(targeted);
}

void ContentView::dragEnterEvent(QDragEnterEvent* event) {
    if (fromThisApplication(*event) || !ParvelModel::offersImage(event->mimeData()))
        return event->ignore();
    acceptAsCopy(*event);
    setTargeted(true);
}

void ContentView::dragMoveEvent(QDragMoveEvent* event) {
    if (fromThisApplication(*event))
        return event->ignore();
    acceptAsCopy(*event);
}

void ContentView::dragLeaveEvent(QDragLeaveEvent*) {
    setTargeted(false);
}

void ContentView::dropEvent(QDropEvent* event) {
    setTargeted(false);
    // The model decides whether the drop is taken.
    if (!fromThisApplication(*event) && model_.handleDrop(event->mimeData()))
        acceptAsCopy(*event);
    else
        event->ignore();
}

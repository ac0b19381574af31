/*
 * The panel's empty state: an icon, two lines of text, three buttons and a dashed frame. The
 * buttons call straight into the model, whereas drags are handled by ContentView, which passes
 * their state in through setTargeted(). That flag colours both the icon, a ready-made pixmap, and
 * the frame, drawn in paintEvent(), so a change has to refresh the two separately. Whether a
 * screenshot can be taken is asked of the model on each show.
 */
#include "DropZone.h"

#include "Controls.h"
#include "Icons.h"
#include "ParvelModel.h"
#include "Shapes.h"
#include "Theme.h"
#include "WrapLayout.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace {

constexpr int kSpacing = 14;
constexpr int kMinimumHeight = 300;
constexpr int kIconSize = 48;
constexpr double kRadius = 16.0;
constexpr double kBorderWidth = 2.0;
// In units of the border's width: 8 on, 6 off.
const QList<qreal> kDashes{8.0 / kBorderWidth, 6.0 / kBorderWidth};

} // namespace

DropZone::DropZone(ParvelModel& model, QWidget* parent)
    : QWidget(parent)
    , model_(model)
    , icon_(new QLabel(this))
    , choose_(Controls::button(QStringLiteral("Choose File\u2026"), {}, this))
    , paste_(Controls::button(QStringLiteral("Paste"), QStringLiteral("doc.on.clipboard"), this))
    , screenshot_(Controls::button(QStringLiteral("Take Screenshot"),
                                   QStringLiteral("camera.viewfinder"), this))
    , screenshotHint_(Controls::label({}, Theme::TextStyle::caption, this, Theme::Ink::secondary)) {
    setObjectName(QStringLiteral("dropZone"));
    setMinimumHeight(kMinimumHeight);
    // Vertically the size hint is a floor: the zone may grow but is not squeezed below its
    // contents.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);

    auto* title = new QLabel(QStringLiteral("Drop an image here"), this);
    QFont medium = title->font();
    medium.setWeight(QFont::Medium);
    title->setFont(medium);
    Theme::style(*title, Theme::TextStyle::title3); // keeps the weight
    QLabel* hint = Controls::label(QStringLiteral("Drag from your file manager or a browser"),
                                   Theme::TextStyle::caption, this, Theme::Ink::secondary);
    icon_->setFixedSize(kIconSize, kIconSize);
    screenshotHint_->setObjectName(QStringLiteral("screenshotHint"));
    screenshotHint_->setWordWrap(true);
    screenshotHint_->setAlignment(Qt::AlignCenter);
    // Hidden until there is a hint to show, so that an empty label takes no line or spacing in the
    // column.
    screenshotHint_->hide();

    // A button's shortcut works only while the button is visible and enabled, so this one stops
    // once ContentView hides the zone in favour of the editor.
    paste_->setShortcut(QKeySequence::Paste);
    connect(choose_, &QPushButton::clicked, &model, &ParvelModel::chooseFile);
    connect(paste_, &QPushButton::clicked, &model, &ParvelModel::paste);
    connect(screenshot_, &QPushButton::clicked, &model, &ParvelModel::takeScreenshot);

    auto* buttons = new WrapLayout;
    buttons->setSpacing(style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing));
    buttons->setLineAlignment(Qt::AlignHCenter);
    buttons->addWidget(choose_);
    buttons->addWidget(paste_);
    buttons->addWidget(screenshot_);

    auto* column = new QVBoxLayout(this);
    column->setSpacing(kSpacing);
    // This stretch and the one at the end share the spare height, which keeps the contents
    // vertically centred.
    column->addStretch();
    column->addWidget(icon_, 0, Qt::AlignHCenter);
    // The texts take the whole width, centred in it, and wrap where a large font needs it.
    for (QLabel* text : {title, hint}) {
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignCenter);
        column->addWidget(text);
    }
    column->addLayout(buttons);
    column->addWidget(screenshotHint_);
    column->addStretch();
    Theme::follow(*this, [this] {
        // The pixmap has its colour baked in, so update() alone would repaint the frame but leave
        // the icon in the old colour.
        refreshIcon();
        update();
    });
}

void DropZone::setTargeted(bool targeted) {
    targeted_ = targeted;
    refreshIcon();
    update();
}

void DropZone::refreshIcon() {
    const QColor color = targeted_ ? Theme::accent() : Theme::secondary();
    icon_->setPixmap(Icons::tinted(QStringLiteral("photo.badge.plus"), color)
                         .pixmap(QSize(kIconSize, kIconSize), devicePixelRatioF()));
}

void DropZone::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Asked again each time: a tool may have been installed since the panel was last open.
    showScreenshotHint();
}

void DropZone::showScreenshotHint() {
    // No value means a capture can be made: the button is enabled and the hint hidden. A value
    // disables the button and appears both as its tooltip and as the line beneath.
    const std::optional<QString> hint = model_.screenshotHint();
    // A button that can only fail stays disabled; what would make it work is said beneath.
    screenshot_->setEnabled(!hint);
    screenshot_->setToolTip(hint.value_or(QString()));
    screenshotHint_->setText(hint.value_or(QString()));
    screenshotHint_->setVisible(hint.has_value());
}

void DropZone::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    // The fill goes first and without a pen, so the only outline is the dashed one drawn over it.
    painter.setPen(Qt::NoPen);
    painter.setBrush(targeted_ ? Theme::withOpacity(Theme::accent(), 0.12)
                               : Theme::withOpacity(Theme::secondary(), 0.06));
    painter.drawPath(Shapes::continuousRoundedRect(bounds, kRadius));

    // Inset by half the line, so the whole border lies inside the zone.
    const double half = kBorderWidth / 2;
    QPen border(targeted_ ? Theme::accent() : Theme::withOpacity(Theme::secondary(), 0.5),
                kBorderWidth, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
    // QPen counts dashes in pen widths: the 4 and 3 in kDashes become 8 and 6 at a width of 2. The
    // pen and the pattern therefore have to share kBorderWidth, or the dashes change length with
    // the line.
    border.setDashPattern(kDashes);
    border.setDashOffset(0);
    border.setMiterLimit(10);
    painter.setPen(border);
    painter.setBrush(Qt::NoBrush);
    // The radius shrinks with the inset, 16 - 1 = 15, so the border's corners run parallel to
    // those of the fill and the line's outer edge follows the fill's edge.
    painter.drawPath(
        Shapes::continuousRoundedRect(bounds.adjusted(half, half, -half, -half), kRadius - half));
}

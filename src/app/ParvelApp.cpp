#include "ParvelApp.h"

#include "ActivationPolicy.h"
#include "ContentView.h"
#include "DesktopScreenshotTool.h"
#include "FileDialogs.h"
#include "Icons.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>

namespace {

constexpr int kGapBelowIcon = 4;
const Qt::WindowFlags kPanelFlags = Qt::Tool | Qt::FramelessWindowHint;

// The desktop's own services wherever the caller brought none.
ParvelModel::Services withPlatform(ParvelModel::Services services) {
    if (!services.dialogs)
        services.dialogs = std::make_shared<FileDialogs>();
    if (!services.screenshots)
        services.screenshots = std::make_shared<DesktopScreenshotTool>();
    return services;
}

} // namespace

ParvelApp::ParvelApp(ParvelModel::Services services, QObject* parent)
    : QObject(parent)
    , model_(std::make_unique<ParvelModel>(withPlatform(std::move(services))))
    , panel_(std::make_unique<QWidget>(nullptr, kPanelFlags)) {
    panel_->setWindowTitle(QStringLiteral("Parvel"));
    panel_->setWindowIcon(Icons::symbol(QStringLiteral("scissors")));
    auto* layout = new QVBoxLayout(panel_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(new ContentView(*model_, panel_.get()));
    panel_->installEventFilter(this);

    tray_ = new QSystemTrayIcon(Icons::symbol(QStringLiteral("scissors")), this);
    tray_->setToolTip(QStringLiteral("Parvel"));
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    togglePanel();
            });
}

ParvelApp::~ParvelApp() = default;

void ParvelApp::start() {
    applyAccessoryActivationPolicy();
    tray_->show();
    // A desktop without a tray (GNOME without its extension) still gets the panel, as a
    // window; the icon appears should a tray show up later.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        useOrdinaryWindow();
}

void ParvelApp::useOrdinaryWindow() {
    usesTray_ = false;
    model_->prepareSegmenter();
    panel_->setWindowFlags(Qt::Window);
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

void ParvelApp::togglePanel() {
    if (panel_->isVisible())
        hidePanel();
    else
        showPanel();
}

void ParvelApp::placePanel() {
    const QRect icon = tray_->geometry();
    QScreen* screen = icon.isValid() ? QGuiApplication::screenAt(icon.center()) : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen)
        panel_->move(panelPosition(icon, panel_->size(), screen->availableGeometry()));
}

void ParvelApp::showPanel() {
    // Loading the model takes a moment; a panel being opened means an image may come soon.
    model_->prepareSegmenter();
    panel_->adjustSize();
    if (usesTray_) {
        placePanel();
        keepOffTaskbar(*panel_);
    }
    panel_->show();
    panel_->raise();
    // Active at once, so that the paste shortcut works without a first click.
    panel_->activateWindow();
}

void ParvelApp::hidePanel() {
    panel_->hide();
}

QPoint ParvelApp::panelPosition(const QRect& icon, const QSize& panel, const QRect& screen) {
    if (!icon.isValid()) // no icon geometry known: the top-right corner, as a menu bar would
        return {screen.right() + 1 - panel.width(), screen.top()};
    int x = icon.x() + (icon.width() - panel.width()) / 2;
    int y = icon.bottom() + 1 + kGapBelowIcon;
    if (y + panel.height() > screen.bottom() + 1) // a tray at the bottom of the screen
        y = icon.top() - kGapBelowIcon - panel.height();
    x = std::clamp(x, screen.left(), std::max(screen.left(), screen.right() + 1 - panel.width()));
    y = std::clamp(y, screen.top(), std::max(screen.top(), screen.bottom() + 1 - panel.height()));
    return {x, y};
}

bool ParvelApp::eventFilter(QObject* watched, QEvent* event) {
    // The panel grows and shrinks with its content; it stays by the icon and on screen.
    if (watched == panel_.get() && event->type() == QEvent::Resize && usesTray_ &&
        panel_->isVisible())
        placePanel();
    // Without a tray the window is the only way back to the app, so closing it quits;
    // with a tray, closing only hides the panel.
    if (watched == panel_.get() && event->type() == QEvent::Close) {
        if (!usesTray_) {
            QApplication::quit();
            return false;
        }
        event->ignore();
        hidePanel();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

#include "ParvelApp.h"

#include "ActivationPolicy.h"
#include "Autostart.h"
#include "ContentView.h"
#include "DesktopScreenshotTool.h"
#include "FileDialogs.h"
#include "ForwardEngine.h"
#include "PanelWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

namespace {

constexpr int kGapBelowIcon = 4;
const Qt::WindowFlags kPanelFlags = Qt::Tool | Qt::FramelessWindowHint;
// Focus moving between two of our own windows passes through "inactive" for a moment.
constexpr std::chrono::milliseconds kDeactivationGrace{150};
// How long a paste from the tray menu waits for the panel to get the keyboard focus.
constexpr std::chrono::milliseconds kFocusWait{2000};
// How long the model stays unchanged before the memory an idle app needs not hold goes back.
// A user still at work changes something well within it.
constexpr std::chrono::seconds kIdleRelease{60};

const QString kToolTip =
    QStringLiteral("Parvel\nClick to open or close the panel; right-click for the menu");
const QString kTakeScreenshot = QStringLiteral("Take Screenshot");
// The menu stays narrow; the panel's drop zone says what to install.
const QString kNoScreenshotTool = QStringLiteral("Take Screenshot (no tool installed)");

// Ours under any theme: a theme's own "edit-cut" is another application's scissors. Installed
// as "parvel" in hicolor, which every theme falls back to; built in for an uninstalled run.
QIcon appIcon() {
    return QIcon::fromTheme(QStringLiteral("parvel"), QIcon(QStringLiteral(":/app/parvel.svg")));
}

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
    , model_(std::make_unique<ParvelModel>(withPlatform(std::move(services)))) {
    panel_ = std::make_unique<PanelWindow>(new ContentView(*model_), kPanelFlags);
    panel_->setWindowTitle(QStringLiteral("Parvel"));
    panel_->setWindowIcon(appIcon());
    panel_->installEventFilter(this);
    // Quit, and dialogs closing, are seen application-wide.
    qApp->installEventFilter(this);

    tray_ = new QSystemTrayIcon(appIcon(), this);
    tray_->setToolTip(kToolTip);
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    togglePanel();
            });
    buildMenu();
    pasteOnFocus_ = new QTimer(this);
    pasteOnFocus_->setSingleShot(true);
    pasteOnFocus_->setInterval(kFocusWait);
    connect(pasteOnFocus_, &QTimer::timeout, model_.get(), &ParvelModel::paste);

    idleRelease_ = new QTimer(this);
    idleRelease_->setSingleShot(true);
    idleRelease_->setInterval(kIdleRelease);
    connect(idleRelease_, &QTimer::timeout, this, [this] {
        model_->releaseIdleMemory();
        ForwardEngine::returnFreedMemory(); // the freed images' pages, all at once
    });
    for (const auto changed : {&ParvelModel::resultChanged, &ParvelModel::originalChanged,
                               &ParvelModel::isProcessingChanged, &ParvelModel::idle})
        connect(model_.get(), changed, idleRelease_, qOverload<>(&QTimer::start));

    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState) {
        QTimer::singleShot(kDeactivationGrace, this, &ParvelApp::hideIfInactive);
    });
    // The screenshot tool needs the screen the panel covers; the panel comes back with the
    // capture, or after a cancel if it was up.
    connect(model_.get(), &ParvelModel::captureStarted, this, [this] {
        shownBeforeCapture_ = panel_->isVisible();
        hidePanel();
    });
    connect(model_.get(), &ParvelModel::captureEnded, this, [this] {
        if (shownBeforeCapture_ || model_->isProcessing())
            showPanel();
    });
}

ParvelApp::~ParvelApp() {
    qApp->removeEventFilter(this);
}

QWidget& ParvelApp::panel() {
    return *panel_;
}

void ParvelApp::buildMenu() {
    menu_ = std::make_unique<QMenu>();
    menu_->addAction(QStringLiteral("Open Panel"), this, &ParvelApp::showPanel);
    menu_->addAction(QStringLiteral("Paste"), this, [this] {
        showPanel();
        pasteOnceFocused();
    });
    screenshotAction_ =
        menu_->addAction(kTakeScreenshot, model_.get(), &ParvelModel::takeScreenshot);
    menu_->addSeparator();
    startAtLogin_ = menu_->addAction(QStringLiteral("Start at Login"));
    startAtLogin_->setCheckable(true);
    connect(startAtLogin_, &QAction::toggled, this, [this](bool on) {
        QString error;
        if (!Autostart::setEnabled(on, &error))
            tray_->showMessage(QStringLiteral("Parvel"), error, QSystemTrayIcon::Warning);
        const QSignalBlocker quiet(startAtLogin_);
        startAtLogin_->setChecked(Autostart::isEnabled());
    });
    menu_->addSeparator();
    menu_->addAction(QStringLiteral("Quit"), this, &ParvelApp::quit);
    connect(menu_.get(), &QMenu::aboutToShow, this, &ParvelApp::refreshMenu);
    refreshMenu();
    tray_->setContextMenu(menu_.get());
}

void ParvelApp::refreshMenu() {
    // Tools may be installed while the app runs.
    const bool tool = !model_->screenshotHint();
    screenshotAction_->setEnabled(tool);
    screenshotAction_->setText(tool ? kTakeScreenshot : kNoScreenshotTool);
    // The user may change the session's autostart list elsewhere.
    const QSignalBlocker quiet(startAtLogin_);
    startAtLogin_->setChecked(Autostart::isEnabled());
}

void ParvelApp::start() {
    applyAccessoryActivationPolicy();
    panel_->setShadow(compositingManagerRunning());
    tray_->show();
    // A desktop without a tray (GNOME without its extension) still gets the panel, as a
    // window; the icon appears should a tray show up later.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        useOrdinaryWindow();
}

void ParvelApp::useOrdinaryWindow() {
    usesTray_ = false;
    model_->prepareSegmenter();
    panel_->setShadow(false);
    panel_->setWindowFlags(Qt::Window);
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

void ParvelApp::togglePanel() {
    // A dialog of the panel's is up: it comes forward rather than the panel going away under it.
    if (QWidget* dialog = QApplication::activeModalWidget(); dialog && panel_->isVisible()) {
        dialog->raise();
        dialog->activateWindow();
        return;
    }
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
    if (!screen)
        return;
    // The frame goes where the panel belongs; the shadow may spill past the screen's edge.
    const int margin = panel_->shadowMargin();
    const QSize frame = panel_->size() - QSize(2 * margin, 2 * margin);
    panel_->move(panelPosition(icon, frame, screen->availableGeometry()) - QPoint(margin, margin));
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
    pasteOnFocus_->stop();
    panel_->hide();
}

void ParvelApp::pasteOnceFocused() {
    // Wayland shows a client the clipboard only while one of its windows has the keyboard
    // focus, and a click in the tray's menu leaves the focus with the shell; the panel has
    // just asked for it. Should it never come, the paste still tells what it found.
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")) ||
        panel_->isActiveWindow())
        model_->paste();
    else
        pasteOnFocus_->start();
}

void ParvelApp::quit() {
    quitting_ = true;
    QCoreApplication::quit();
}

void ParvelApp::hideIfInactive() {
    // Another application's window took over; our own dialogs do not count.
    if (!usesTray_ || !panel_->isVisible() ||
        QGuiApplication::applicationState() == Qt::ApplicationActive ||
        QApplication::activeModalWidget() || QApplication::activePopupWidget())
        return;
    hidePanel();
}

QPoint ParvelApp::panelPosition(const QRect& icon, const QSize& panel, const QRect& screen) {
    if (!icon.isValid()) // no icon geometry known: the top-right corner, as a menu bar would
        return {screen.right() + 1 - panel.width(), screen.top()};
    int x = icon.x() + (icon.width() - panel.width()) / 2;
    // The side comes from where the tray is, never from the panel's height: a panel that grew
    // past the room below and jumped above would move every button under the pointer.
    const bool trayBelow = icon.center().y() > screen.center().y();
    int y =
        trayBelow ? icon.top() - kGapBelowIcon - panel.height() : icon.bottom() + 1 + kGapBelowIcon;
    x = std::clamp(x, screen.left(), std::max(screen.left(), screen.right() + 1 - panel.width()));
    y = std::clamp(y, screen.top(), std::max(screen.top(), screen.bottom() + 1 - panel.height()));
    return {x, y};
}

bool ParvelApp::eventFilter(QObject* watched, QEvent* event) {
    // Qt's X11 tray icon opens its menu on the right button's press, and the release that
    // follows at once, now delivered to the menu with the pointer on its edge, closed it again
    // now and then (1 run in 4 under Xvfb). The menu opens on the release instead.
    if ((event->type() == QEvent::MouseButtonPress ||
         event->type() == QEvent::MouseButtonRelease) &&
        watched->inherits("QSystemTrayIconSys")) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::RightButton) {
            if (event->type() == QEvent::MouseButtonRelease)
                menu_->popup(mouse->globalPosition().toPoint());
            return true;
        }
    }
    // Qt asks every window to close before it quits, and stops at the first that refuses.
    if (watched == qApp && event->type() == QEvent::Quit)
        quitting_ = true;
    // After a dialog, the panel is the active window again, so that its shortcuts work.
    if (event->type() == QEvent::Hide && qobject_cast<QDialog*>(watched) &&
        static_cast<QWidget*>(watched)->isWindow() && panel_->isVisible()) {
        QTimer::singleShot(0, this, [this] {
            if (panel_->isVisible() && !QApplication::activeModalWidget()) {
                panel_->raise();
                panel_->activateWindow();
            }
        });
    }
    if (watched != panel_.get())
        return QObject::eventFilter(watched, event);

    if (event->type() == QEvent::WindowActivate && pasteOnFocus_->isActive()) {
        pasteOnFocus_->stop();
        model_->paste();
    }
    // The panel grows and shrinks with its content; it stays by the icon and on screen.
    if (event->type() == QEvent::Resize && usesTray_ && panel_->isVisible())
        placePanel();
    if (event->type() == QEvent::KeyPress && usesTray_ &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        hidePanel();
        return true;
    }
    if (event->type() == QEvent::Close) {
        if (quitting_)
            return false;
        // Without a tray the window is the only way back to the app, so closing it quits;
        // with a tray, closing only hides the panel.
        if (!usesTray_) {
            quit();
            return false;
        }
        event->ignore();
        hidePanel();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

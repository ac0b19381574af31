#pragma once

#include "ParvelModel.h"

#include <QObject>
#include <QPoint>
#include <QRect>
#include <memory>

class PanelWindow;
class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class QWidget;

// The shell: the one model, the tray icon with its menu, and the panel it toggles, which
// behaves as a popover: Escape or another application's window hides it.
class ParvelApp final : public QObject {
    Q_OBJECT
public:
    explicit ParvelApp(ParvelModel::Services services = {}, QObject* parent = nullptr);
    ~ParvelApp() override;

    // Call once the event loop runs: the desktop's tray is only known from then on.
    void start();

    ParvelModel& model() { return *model_; }
    QWidget& panel();
    QSystemTrayIcon& trayIcon() { return *tray_; }
    QMenu& trayMenu() { return *menu_; }
    bool usesTray() const { return usesTray_; }

    void togglePanel();
    void showPanel();
    void hidePanel();
    // Quits the application, whatever it is doing.
    void quit();

    // Where the panel goes: centred below the icon, its top edge fixed there as it grows, or
    // above it, its bottom edge fixed, for a tray in the lower half of the screen; always
    // inside the screen's available area.
    static QPoint panelPosition(const QRect& icon, const QSize& panel, const QRect& screen);

private:
    void buildMenu();
    void refreshMenu();
    void useOrdinaryWindow();
    void placePanel();
    void hideIfInactive();
    void pasteOnceFocused();
    bool eventFilter(QObject* watched, QEvent* event) override;

    std::unique_ptr<ParvelModel> model_;
    std::unique_ptr<PanelWindow> panel_;
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* tray_ = nullptr;
    QAction* screenshotAction_ = nullptr;
    QAction* startAtLogin_ = nullptr;
    bool usesTray_ = true;
    bool quitting_ = false;
    // Runs while a paste from the tray menu waits for the panel to have the focus.
    QTimer* pasteOnFocus_ = nullptr;
    // Runs from the model's last change until what an idle app can give back goes back.
    QTimer* idleRelease_ = nullptr;
    // Whether the panel was up when a capture took the screen.
    bool shownBeforeCapture_ = false;
};

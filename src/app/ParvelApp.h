#pragma once

#include "ParvelModel.h"

#include <QObject>
#include <QPoint>
#include <QRect>
#include <memory>

class QSystemTrayIcon;
class QWidget;

// The shell: the one model, the tray icon and the panel it toggles.
class ParvelApp final : public QObject {
    Q_OBJECT
public:
    explicit ParvelApp(ParvelModel::Services services = {}, QObject* parent = nullptr);
    ~ParvelApp() override;

    // Call once the event loop runs: the desktop's tray is only known from then on.
    void start();

    ParvelModel& model() { return *model_; }
    QWidget& panel() { return *panel_; }
    QSystemTrayIcon& trayIcon() { return *tray_; }
    bool usesTray() const { return usesTray_; }

    void togglePanel();
    void showPanel();
    void hidePanel();

    // Where the panel goes: centred below the icon, above it when there is no room below,
    // and always inside the screen's available area.
    static QPoint panelPosition(const QRect& icon, const QSize& panel, const QRect& screen);

private:
    void useOrdinaryWindow();
    void placePanel();
    bool eventFilter(QObject* watched, QEvent* event) override;

    std::unique_ptr<ParvelModel> model_;
    std::unique_ptr<QWidget> panel_;
    QSystemTrayIcon* tray_ = nullptr;
    bool usesTray_ = true;
};

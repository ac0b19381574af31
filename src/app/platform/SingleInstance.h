#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;

// One Parvel per user session. The first launch owns the app's id as a name on the session bus
// or, where there is no bus, a local socket in the user's runtime folder; a later launch asks
// that one to show itself and ends.
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    enum class Claim {
        first,      // this process runs the app
        handedOver, // the running one was asked to show its panel
        failed,     // there is one, and it did not answer; error() says why
    };

    // `id` names the bus name, its object and the socket. `runtimeDir` empty: the user's own.
    explicit SingleInstance(QString id, QString runtimeDir = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    Claim claim();
    QString error() const { return error_; }
    // How the first one is found, for messages and tests: "bus" or "socket".
    QString route() const { return route_; }

    // The org.freedesktop.Application call, also what a desktop sends on a launch.
    void activate();

signals:
    // Another launch, or the desktop, asked for the panel.
    void activationRequested();

private:
    Claim claimOnBus();
    Claim claimSocket();

    QString id_;
    QString runtimeDir_;
    QString error_;
    QString route_;
    QLocalServer* server_ = nullptr;
    bool onBus_ = false;
};

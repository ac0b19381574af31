#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <optional>

class QDBusMessage;
class QDBusPendingCallWatcher;
class QDBusServiceWatcher;

// An interactive screenshot through the desktop portal (org.freedesktop.portal.Screenshot),
// over the bus without waiting on it: every answer arrives through the event loop.
class PortalScreenshot final : public QObject {
    Q_OBJECT
public:
    explicit PortalScreenshot(const QDBusConnection& bus, QObject* parent = nullptr);
    // A request still open is closed, so the portal's dialog goes too.
    ~PortalScreenshot() override;

    // Whether the portal is on the bus or can be started by it; nullopt until the bus has
    // answered. Follows the portal coming and going.
    std::optional<bool> available() const;
    // Asks the bus again whether the portal can be started (a package may have come).
    void refresh();

    // Asks the person for an area; the image is copied into `file`. Ends in exactly one of
    // the signals below, never from inside this call.
    void capture(const QString& file);

signals:
    void captured(const QString& file);
    void cancelled();
    void failed(const QString& reason);
    // The portal could not be asked at all (none there, none that can take screenshots).
    void unreachable(const QString& file, const QString& reason);

private slots:
    void onResponse(uint response, const QVariantMap& results, const QDBusMessage& message);

private:
    struct Request {
        QString file;
        QString expectedPath;
        QString returnedPath; // empty until the portal has answered the call
        QDBusPendingCallWatcher* call = nullptr;
    };

    void onCallFinished(QDBusPendingCallWatcher* call);
    void onOwnerChanged(const QString& oldOwner, const QString& newOwner);
    bool subscribe(const QString& path);
    void unsubscribe(const QString& path);
    // Forgets the open request, so that nothing more about it is heard.
    void endRequest();
    void deliver(const QString& uri, const QString& file);
    void queryBus();

    QDBusConnection bus_;
    QDBusServiceWatcher* watcher_ = nullptr;
    std::optional<bool> registered_;
    std::optional<bool> activatable_;
    int queries_ = 0;      // questions to the bus still unanswered
    int ownerChanges_ = 0; // seen by the watcher, so that older answers are not taken
    std::optional<Request> request_;
};

#include "PortalScreenshot.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QFile>
#include <QUrl>
#include <QUuid>

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kResponse = QStringLiteral("Response");
const char* const kResponseSlot = SLOT(onResponse(uint, QVariantMap, QDBusMessage));

QDBusMessage busCall(const QString& method) {
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                          QStringLiteral("/org/freedesktop/DBus"),
                                          QStringLiteral("org.freedesktop.DBus"), method);
}

} // namespace

PortalScreenshot::PortalScreenshot(const QDBusConnection& bus, QObject* parent)
    : QObject(parent)
    , bus_(bus) {
    if (!bus_.isConnected()) {
        registered_ = activatable_ = false;
        return;
    }
    watcher_ =
        new QDBusServiceWatcher(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString& oldOwner, const QString& newOwner) {
                onOwnerChanged(oldOwner, newOwner);
            });
    queryBus();
}

PortalScreenshot::~PortalScreenshot() {
    if (!request_)
        return;
    // Closing the request takes the portal's dialog away. Before the portal has answered the
    // call, its request already lives at the path we expect.
    const QString path =
        request_->returnedPath.isEmpty() ? request_->expectedPath : request_->returnedPath;
    QDBusMessage close =
        QDBusMessage::createMethodCall(kService, path, kRequest, QStringLiteral("Close"));
    close.setAutoStartService(false); // a portal that has gone is not started to be closed
    bus_.send(close);
    endRequest();
}

std::optional<bool> PortalScreenshot::available() const {
    if (registered_.value_or(false) || activatable_.value_or(false))
        return true;
    if (registered_ && activatable_)
        return false;
    return std::nullopt;
}

void PortalScreenshot::refresh() {
    queryBus();
}

void PortalScreenshot::queryBus() {
    if (!bus_.isConnected() || queries_ > 0)
        return;
    const auto ask = [this](const QDBusMessage& question, auto answered) {
        ++queries_;
        auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(question), this);
        connect(call, &QDBusPendingCallWatcher::finished, this,
                [this, answered](QDBusPendingCallWatcher* done) {
                    --queries_;
                    const QDBusMessage reply = done->reply();
                    answered(reply.type() == QDBusMessage::ReplyMessage ? reply.arguments()
                                                                        : QVariantList());
                    done->deleteLater();
                });
    };
    QDBusMessage hasOwner = busCall(QStringLiteral("NameHasOwner"));
    hasOwner << kService;
    // The watcher's news is newer than an answer to a question asked before it: Qt may hand
    // the answer over after the owner change that followed it on the bus.
    ask(hasOwner, [this, changes = ownerChanges_](const QVariantList& reply) {
        if (ownerChanges_ == changes)
            registered_ = reply.value(0).toBool();
    });
    ask(busCall(QStringLiteral("ListActivatableNames")), [this](const QVariantList& reply) {
        activatable_ = reply.value(0).toStringList().contains(kService);
    });
}

void PortalScreenshot::onOwnerChanged(const QString& oldOwner, const QString& newOwner) {
    ++ownerChanges_;
    registered_ = !newOwner.isEmpty();
    // Before the portal has answered the call, its going away ends the call with an error.
    if (!request_ || request_->returnedPath.isEmpty() || oldOwner.isEmpty())
        return;
    // The portal that holds our request has gone: no answer will come.
    endRequest();
    emit failed(QStringLiteral("the desktop portal left the bus"));
}

void PortalScreenshot::capture(const QString& file) {
    if (request_) {
        QMetaObject::invokeMethod(
            this, [this] { emit failed(QStringLiteral("a capture is already running")); },
            Qt::QueuedConnection);
        return;
    }
    // The portal puts its request at a path made of our unique name and a token of ours.
    const QString token = QStringLiteral("parvel_") + QUuid::createUuid().toString(QUuid::Id128);
    QString sender = bus_.baseService();
    sender.remove(0, sender.startsWith(u':') ? 1 : 0).replace(u'.', u'_');
    request_ = Request{file, kPath + QStringLiteral("/request/") + sender + u'/' + token, {}};
    // Subscribed before the call, so that an answer that comes at once is heard.
    if (!bus_.isConnected() || !subscribe(request_->expectedPath)) {
        endRequest();
        QMetaObject::invokeMethod(
            this, [this, file] { emit unreachable(file, QStringLiteral("no session bus to ask")); },
            Qt::QueuedConnection);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.portal.Screenshot"),
        QStringLiteral("Screenshot"));
    call << QString()
         << QVariantMap{{QStringLiteral("handle_token"), token},
                        {QStringLiteral("interactive"), true}};
    request_->call = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(request_->call, &QDBusPendingCallWatcher::finished, this,
            &PortalScreenshot::onCallFinished);
}

void PortalScreenshot::onCallFinished(QDBusPendingCallWatcher* call) {
    call->deleteLater();
    if (!request_ || request_->call != call)
        return;
    request_->call = nullptr;
    const QDBusMessage reply = call->reply();
    if (reply.type() != QDBusMessage::ReplyMessage) {
        const QString file = request_->file;
        endRequest();
        emit unreachable(file, reply.errorName() + QStringLiteral(": ") + reply.errorMessage());
        return;
    }
    const QString path = reply.arguments().value(0).value<QDBusObjectPath>().path();
    if (path.isEmpty()) {
        endRequest();
        emit failed(QStringLiteral("the desktop portal returned no request"));
        return;
    }
    request_->returnedPath = path;
    // Older portals put the request elsewhere than the token says.
    if (path != request_->expectedPath && !subscribe(path)) {
        endRequest();
        emit failed(QStringLiteral("cannot hear the desktop portal's answer"));
    }
}

void PortalScreenshot::onResponse(uint response, const QVariantMap& results,
                                  const QDBusMessage& message) {
    if (!request_ ||
        (message.path() != request_->expectedPath && message.path() != request_->returnedPath))
        return;
    const QString file = request_->file;
    endRequest();
    switch (response) {
    case 0:
        deliver(results.value(QStringLiteral("uri")).toString(), file);
        break;
    case 1:
        emit cancelled();
        break;
    default:
        emit failed(QStringLiteral("the desktop portal ended the request (%1)").arg(response));
    }
}

void PortalScreenshot::deliver(const QString& uri, const QString& file) {
    const QUrl url(uri);
    if (!url.isLocalFile()) {
        emit failed(QStringLiteral("the desktop portal's image is not a local file: ") + uri);
        return;
    }
    // The portal's own file stays where the portal put it: it is the portal's (on GNOME, in
    // the user's Pictures folder). We take a copy the model may remove.
    QFile image(url.toLocalFile());
    if (!image.copy(file)) {
        emit failed(image.fileName() + QStringLiteral(": ") + image.errorString());
        return;
    }
    emit captured(file);
}

bool PortalScreenshot::subscribe(const QString& path) {
    // With the service's name, so that only the portal itself is heard on this path.
    return bus_.connect(kService, path, kRequest, kResponse, this, kResponseSlot);
}

void PortalScreenshot::unsubscribe(const QString& path) {
    bus_.disconnect(kService, path, kRequest, kResponse, this, kResponseSlot);
}

void PortalScreenshot::endRequest() {
    if (!request_)
        return;
    unsubscribe(request_->expectedPath);
    if (!request_->returnedPath.isEmpty() && request_->returnedPath != request_->expectedPath)
        unsubscribe(request_->returnedPath);
    delete request_->call;
    request_.reset();
}

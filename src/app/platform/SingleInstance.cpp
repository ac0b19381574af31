/*
 * Settles at launch which process runs the app, then keeps the winner reachable. claim() tries the
 * session bus if it is connected and a local socket otherwise; it does not fall back to the socket
 * when the bus route fails. On either route the loser sends a request and blocks for the answer,
 * while the winner's adaptor or socket server turns each request into activate(), which emits
 * activationRequested. The winner answers from its event loop, so that loop has to be running
 * before a later launch can hand over.
 */
#include "SingleInstance.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QVariantMap>

namespace {

const QString kInterface = QStringLiteral("org.freedesktop.Application");
// Both sides of the socket compare these whole, newline included, so a change to either word must
// reach the reader and the writer.
const QByteArray kActivate = QByteArrayLiteral("activate\n");
const QByteArray kDone = QByteArrayLiteral("ok\n");
// A running instance answers at once; one that does not within this is stuck.
constexpr int kAnswerWait = 5000;

// The object path the freedesktop specification derives from a bus name.
QString objectPath(const QString& id) {
    // For example, "org.example.My-App" becomes "/org/example/My_App"; a hyphen is not allowed in
    // an object path.
    QString path = QLatin1Char('/') + id;
    path.replace(QLatin1Char('.'), QLatin1Char('/')).replace(QLatin1Char('-'), QLatin1Char('_'));
    return path;
}

// org.freedesktop.Application, as a desktop launching a D-Bus activatable app calls it.
class ApplicationAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
public:
    explicit ApplicationAdaptor(SingleInstance* instance)
        : QDBusAbstractAdaptor(instance)
        , instance_(instance) {}

public slots:
    // QtDBus sends an empty reply when the slot returns, and that reply is what claimOnBus() in a
    // second launch waits for.
    void Activate(const QVariantMap&) { instance_->activate(); }
    void Open(const QStringList&, const QVariantMap&) { instance_->activate(); }
    void ActivateAction(const QString&, const QVariantList&, const QVariantMap&) {
        instance_->activate();
    }

private:
    SingleInstance* instance_;
};

} // namespace

SingleInstance::SingleInstance(QString id, QString runtimeDir, QObject* parent)
    : QObject(parent)
    , id_(std::move(id))
    , runtimeDir_(std::move(runtimeDir)) {}

SingleInstance::~SingleInstance() {
    // The session bus connection is shared by the whole process and outlives this object, so name
    // and object are given back by hand. The socket server is a child and goes with its parent.
    if (onBus_) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterObject(objectPath(id_));
        bus.unregisterService(id_);
    }
}

void SingleInstance::activate() {
    emit activationRequested();
}

SingleInstance::Claim SingleInstance::claim() {
    if (QDBusConnection::sessionBus().isConnected()) {
        route_ = QStringLiteral("bus");
        return claimOnBus();
    }
    route_ = QStringLiteral("socket");
    return claimSocket();
}

SingleInstance::Claim SingleInstance::claimOnBus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The bus gives the name to one caller only, however close two launches come.
    const auto reply =
        bus.interface()->registerService(id_, QDBusConnectionInterface::DontQueueService,
                                         QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        // The adaptor belongs to this object and is exported along with it by registerObject().
        new ApplicationAdaptor(this);
        if (!bus.registerObject(objectPath(id_), this)) {
            // Giving the name back keeps later launches from calling a process that has no object
            // to answer them.
            bus.unregisterService(id_);
            error_ = QStringLiteral("Could not offer %1 on the session bus: %2")
                         .arg(id_, bus.lastError().message());
            return Claim::failed;
        }
        onBus_ = true;
        return Claim::first;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(id_, objectPath(id_), kInterface,
                                                       QStringLiteral("Activate"));
    call << QVariantMap();
    // Blocks for at most kAnswerWait; a timeout comes back as an error message and so ends in
    // failed.
    const QDBusMessage answer = bus.call(call, QDBus::Block, kAnswerWait);
    if (answer.type() == QDBusMessage::ReplyMessage)
        return Claim::handedOver;
    error_ = QStringLiteral("Parvel is already running but did not answer: %1")
                 .arg(answer.errorMessage());
    return Claim::failed;
}

SingleInstance::Claim SingleInstance::claimSocket() {
    QString folder = runtimeDir_;
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty() || !QDir().mkpath(folder)) {
        error_ = QStringLiteral("There is no runtime folder for Parvel's socket.");
        return Claim::failed;
    }
    const QString path = QDir(folder).filePath(id_ + QStringLiteral(".socket"));
    // Looking for the first one and becoming it are one step: two launches at once would
    // otherwise both find no one and the second take the socket from the first.
    QLockFile lock(path + QStringLiteral(".lock"));
    // The lock is held until this method returns, so it covers both the search for a listener and
    // listen() below.
    if (!lock.tryLock(kAnswerWait)) {
        error_ = QStringLiteral("Could not lock %1.").arg(lock.fileName());
        return Claim::failed;
    }
    QLocalSocket socket;
    socket.connectToServer(path);
    if (socket.waitForConnected(kAnswerWait)) {
        socket.write(kActivate);
        socket.waitForBytesWritten(kAnswerWait);
        // The answer may come in pieces, so this reads on until three bytes are there. A timeout
        // or a closed connection ends the loop, and the comparison below then fails.
        while (socket.bytesAvailable() < kDone.size() && socket.waitForReadyRead(kAnswerWait)) {
        }
        if (socket.readAll() == kDone)
            return Claim::handedOver;
        error_ = QStringLiteral("Parvel is already running but did not answer on %1.").arg(path);
        return Claim::failed;
    }
    // No one listens: whatever socket file is there was left by a process that ended.
    QLocalServer::removeServer(path);
    server_ = new QLocalServer(this);
    // Access options take effect only if set before listen().
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) {
        error_ = QStringLiteral("Could not listen on %1: %2").arg(path, server_->errorString());
        return Claim::failed;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                // readyRead can come with half a line; the rest raises it again.
                if (!peer->canReadLine())
                    return;
                if (peer->readLine() == kActivate) {
                    peer->write(kDone);
                    activate();
                }
                // Pending bytes are written before the socket closes, so the "ok" still goes out.
                // Any other line is closed without an answer.
                peer->disconnectFromServer();
            });
        }
    });
    return Claim::first;
}

#include "SingleInstance.moc"

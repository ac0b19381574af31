#include "TestMain.h"

#include "CorePool.h"

#include <QFile>
#include <QMetaMethod>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <algorithm>
#include <cstdio>
#include <exception>

namespace {

// The test functions in the order Qt runs them: private slots without arguments, but for the
// fixtures around them and the data functions.
QStringList testFunctions(const QMetaObject* meta) {
    const QStringList fixtures{"initTestCase", "cleanupTestCase", "init", "cleanup"};
    QStringList functions;
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        const QString name = QString::fromLatin1(method.name());
        if (method.methodType() == QMetaMethod::Slot && method.access() == QMetaMethod::Private &&
            method.parameterCount() == 0 && !name.endsWith(QLatin1String("_data")) &&
            !fixtures.contains(name))
            functions << name;
    }
    return functions;
}

// The function the last result line of a plain-text log names: the one that threw.
QString lastFunction(const QString& logFile) {
    QFile log(logFile);
    if (!log.open(QIODevice::ReadOnly))
        return {};
    static const QRegularExpression result(QStringLiteral(R"(^[A-Z]+!?\s*: [^:]+::(\w+)\()"));
    QString last;
    while (!log.atEnd()) {
        const auto match = result.match(QString::fromUtf8(log.readLine()));
        if (match.hasMatch())
            last = match.captured(1);
    }
    return last;
}

} // namespace

int TestSupport::exec(QObject* test, int argc, char** argv) {
    CorePool::install(); // as the app and parvel-cut run
    if (argc > 1)
        return QTest::qExec(test, argc, argv);
    const QStringList functions = testFunctions(test->metaObject());
    int failures = 0;
    for (qsizetype from = 0; from < functions.size();) {
        QTemporaryFile log;
        if (!log.open())
            return QTest::qExec(test, argc, argv);
        log.close();
        QStringList arguments{QString::fromLocal8Bit(argv[0]), QStringLiteral("-o"),
                              QStringLiteral("-,txt"), QStringLiteral("-o"),
                              log.fileName() + QStringLiteral(",txt")};
        arguments += functions.mid(from);
        QString message;
        try {
            return std::min(127, failures + QTest::qExec(test, arguments));
        } catch (const std::exception& e) {
            message = QString::fromUtf8(e.what());
        } catch (...) {
            message = QStringLiteral("not a std::exception");
        }
        ++failures;
        const QString thrower = lastFunction(log.fileName());
        std::fprintf(stderr, "%s::%s threw: %s\n", test->metaObject()->className(),
                     qPrintable(thrower), qPrintable(message));
        const qsizetype at = functions.indexOf(thrower, from);
        // In initTestCase or cleanupTestCase Qt would not go on either.
        if (at < 0)
            break;
        from = at + 1;
    }
    return std::min(127, failures);
}

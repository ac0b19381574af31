// The test runner's own check, run by scripts/exception-runner-check.cmake: the middle function
// throws, as an engine that cannot be built does; the runner must fail it with the message and
// still run the last one.
#include "TestMain.h"

#include <stdexcept>

class ExceptionRunnerTest : public QObject {
    Q_OBJECT
private slots:
    void before() { QVERIFY(true); }
    void throws_data() {
        QTest::addColumn<int>("value");
        QTest::newRow("one") << 1;
    }
    void throws() { throw std::runtime_error("convolution b has no kernel"); }
    void after() { QVERIFY(true); }
};

PARVEL_TEST_GUILESS_MAIN(ExceptionRunnerTest)
#include "exception_runner_test.moc"

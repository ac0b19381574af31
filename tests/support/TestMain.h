#pragma once

#include <QTest>

namespace TestSupport {

// Runs the test object's functions as QTest::qExec does, except that an exception escaping one
// of them fails it, with the exception's message, and the functions after it still run. With
// arguments on the command line it is Qt's own run.
int exec(QObject* test, int argc, char** argv);

} // namespace TestSupport

#define PARVEL_TEST_MAIN_WRAPPER(TestObject, ...)                                                  \
    int main(int argc, char* argv[]) {                                                             \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();                         \
        __VA_ARGS__                                                                                \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return TestSupport::exec(&tc, argc, argv);                                                 \
    }

// In place of QTEST_MAIN and QTEST_GUILESS_MAIN.
#define PARVEL_TEST_MAIN(TestObject) PARVEL_TEST_MAIN_WRAPPER(TestObject, QTEST_MAIN_SETUP())
#define PARVEL_TEST_GUILESS_MAIN(TestObject)                                                       \
    PARVEL_TEST_MAIN_WRAPPER(TestObject, QTEST_QAPP_SETUP(QCoreApplication))

/*
 * Joins a fixture's name to the compiled-in directory, without checking that it exists.
 */
#include "TestSupport.h"

QString TestSupport::fixture(const QString& name) {
    return QStringLiteral(PARVEL_FIXTURES_DIR "/") + name;
}

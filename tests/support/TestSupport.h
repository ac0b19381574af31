#pragma once

#include <QImage>
#include <QString>

namespace TestSupport {

// A committed fixture file by name.
QString fixture(const QString& name);

} // namespace TestSupport

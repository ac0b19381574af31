/*
 * Turns an error's kind into its message: fixed wording for two kinds, the stored text for failed.
 */
#include "ParvelError.h"

QString ParvelError::description() const {
    switch (kind_) {
    case Kind::failed:
        return text_;
    case Kind::noSubject:
        return QStringLiteral("No subject was found in this image.");
    case Kind::loadFailed:
        return QStringLiteral("Couldn't read that image.");
    }
    return text_;
}

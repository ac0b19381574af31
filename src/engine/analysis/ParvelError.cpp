/*
 * Turns a failure into the text the user reads: a fixed sentence for the kinds that carry none,
 * otherwise the stored or thrown text.
 */
#include "ParvelError.h"

#include "Segmenter.h"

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

QString ParvelError::describe(std::exception_ptr failure) {
    try {
        // Thrown again only so that the handlers can sort it by type; `failure` must not be null.
        std::rethrow_exception(failure);
    } catch (const ParvelError& error) {
        return error.description();
    } catch (const SegmenterError& error) {
        return error.description();
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("The image could not be analysed.");
    }
}

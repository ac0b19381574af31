/*
 * Every function here ignores its arguments and returns nullopt, so a caller gets no bitmap,
 * whatever image it passes in.
 */
#include "Compositor.h"

// Provisional: the compositor's own change replaces this file.
std::optional<QImage> Compositor::load(const QString&, double) {
    return std::nullopt;
}
std::optional<QImage> Compositor::normalize(const QImage&, double) {
    return std::nullopt;
}
std::optional<QImage> Compositor::composite(const QImage&, const Mask&, double,
                                            const std::optional<QColor>&) {
    return std::nullopt;
}

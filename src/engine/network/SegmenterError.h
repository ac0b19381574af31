#pragma once

#include <QString>
#include <stdexcept>

// An error of the segmentation service itself (for example a missing model). Its text is
// shown to the user as it stands. The forward engines raise it, so it lives beside them.
class SegmenterError final : public std::runtime_error {
public:
    explicit SegmenterError(const QString& description)
        : std::runtime_error(description.toStdString()) {}
    QString description() const { return QString::fromUtf8(what()); }
};

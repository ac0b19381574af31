#pragma once

#include <QString>
#include <exception>

// The application's own error. Thrown by value; its description is what the user reads.
class ParvelError final {
public:
    enum class Kind { failed, noSubject, loadFailed };

    static ParvelError failed(QString text) { return ParvelError(Kind::failed, std::move(text)); }
    static ParvelError noSubject() { return ParvelError(Kind::noSubject, {}); }
    static ParvelError loadFailed() { return ParvelError(Kind::loadFailed, {}); }

    Kind kind() const { return kind_; }
    QString description() const;

    bool operator==(const ParvelError&) const = default;

    // The text the user reads for whatever segmentation or masking threw: our own error,
    // the service's, or any other.
    static QString describe(std::exception_ptr failure);

private:
    ParvelError(Kind kind, QString text)
        : kind_(kind)
        , text_(std::move(text)) {}

    Kind kind_;
    QString text_;
};

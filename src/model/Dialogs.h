#pragma once

#include <QString>
#include <optional>

// The Open and Save dialogs, behind a seam so tests can answer them.
class Dialogs {
public:
    virtual ~Dialogs() = default;

    // One image file, no directories; nullopt when the user cancels.
    virtual std::optional<QString> chooseImageFile() = 0;
    // A destination for a PNG file, proposing `proposedName`; nullopt when the user cancels.
    virtual std::optional<QString> choosePngDestination(const QString& proposedName) = 0;
};

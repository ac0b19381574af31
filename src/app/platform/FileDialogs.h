#pragma once

#include "Dialogs.h"

// The desktop's own Open and Save dialogs.
class FileDialogs final : public Dialogs {
public:
    std::optional<QString> chooseImageFile() override;
    std::optional<QString> choosePngDestination(const QString& proposedName) override;
};

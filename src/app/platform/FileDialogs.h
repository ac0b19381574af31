#pragma once

#include "Dialogs.h"

// The desktop's own Open and Save dialogs. Both start in the folder last used, the user's
// Pictures folder the first time, and remember the folder of what was chosen.
class FileDialogs final : public Dialogs {
public:
    std::optional<QString> chooseImageFile() override;
    std::optional<QString> choosePngDestination(const QString& proposedName) override;

    // Where the next dialog starts.
    static QString startFolder();
    // Remembers the folder of `chosen` for the next dialog, in this and later sessions.
    static void rememberFolderOf(const QString& chosen);
};

#pragma once

#include <QString>

// "Start at Login": an XDG autostart entry in the user's configuration that starts this very
// binary when the session starts.
namespace Autostart {

// $XDG_CONFIG_HOME/autostart/parvel.desktop, ~/.config/autostart/parvel.desktop when unset.
QString entryPath();

// Whether the entry there starts Parvel at login: it exists, and is neither hidden nor
// disabled, whoever wrote it.
bool isEnabled();

// On writes an entry for the running binary, in place of an earlier one of ours; an enabled
// entry the user wrote is kept. Off removes our entry; one the user wrote and enabled is left
// alone, and turning off then fails. On failure *error says why, and the entry that was there
// before is left whole.
bool setEnabled(bool on, QString* error = nullptr);

// The text of the entry that starts program.
QString entryText(const QString& program);

// program as the value of an Exec key: quoted where it holds characters a launcher would
// otherwise read, then escaped as every string value is.
QString execValue(const QString& program);

} // namespace Autostart

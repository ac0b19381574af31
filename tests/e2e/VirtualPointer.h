#pragma once

// Gives the Wayland compositor's seat a pointer device and holds it until the compositor goes
// away or the process is ended. Sway on its headless backend has no input devices, and a
// seat without a pointer gives clients no pointer events: the clicks that
// `swaymsg seat - cursor` makes would reach nobody. Returns the process's exit code.
int holdVirtualPointer();

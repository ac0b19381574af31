#include "ActivationPolicy.h"

// On X11 and Wayland the panel's tool-window type already keeps it off the taskbar.
void applyAccessoryActivationPolicy() {}

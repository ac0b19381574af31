#include "ActivationPolicy.h"

#import <AppKit/AppKit.h>

void applyAccessoryActivationPolicy() {
    [NSApp setActivationPolicy:NSApplicationActivationPolicyAccessory];
}

// The accessory policy already keeps every window out of the dock.
void keepOffTaskbar(QWidget&) {}

// The window server gives every window its shadow.
bool compositingManagerRunning() {
    return false;
}

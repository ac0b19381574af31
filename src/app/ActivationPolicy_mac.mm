#include "ActivationPolicy.h"

#import <AppKit/AppKit.h>

void applyAccessoryActivationPolicy() {
    [NSApp setActivationPolicy:NSApplicationActivationPolicyAccessory];
}

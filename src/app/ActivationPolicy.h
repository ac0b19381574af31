#pragma once

// Keeps the application out of the dock and the task switcher while its panel can still
// become the active window.
void applyAccessoryActivationPolicy();

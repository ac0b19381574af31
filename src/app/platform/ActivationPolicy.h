#pragma once

class QWidget;

// Keeps the application out of the dock and the task switcher while its panel can still
// become the active window.
void applyAccessoryActivationPolicy();

// Asks the window manager to leave the panel off taskbars and pagers. Call before every
// show: managers drop the request when a window is hidden.
void keepOffTaskbar(QWidget& panel);

// Whether a compositing manager runs on the panel's screen, so that a translucent window can
// cast a shadow.
bool compositingManagerRunning();

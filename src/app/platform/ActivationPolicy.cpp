#include "ActivationPolicy.h"

#include <QGuiApplication>
#include <QWidget>
#include <array>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

// On X11 and Wayland the panel's tool-window type does most of it.
void applyAccessoryActivationPolicy() {}

namespace {

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return value;
}

} // namespace

// Some taskbars (LXQt's, for one) list utility windows unless they carry SKIP_TASKBAR, which
// Qt does not set. Qt merges its own states into whatever _NET_WM_STATE holds when it maps
// the window, so adding ours first keeps both.
void keepOffTaskbar(QWidget& panel) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return; // Wayland: no taskbar lists a tool window there
    xcb_connection_t* connection = x11->connection();
    const auto window = xcb_window_t(panel.winId());
    const std::array<xcb_atom_t, 2> states{atom(connection, "_NET_WM_STATE_SKIP_TASKBAR"),
                                           atom(connection, "_NET_WM_STATE_SKIP_PAGER")};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window,
                        atom(connection, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32,
                        uint32_t(states.size()), states.data());
    xcb_flush(connection);
}

bool compositingManagerRunning() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return false; // offscreen, or Wayland, where the compositor draws its own shadows
    xcb_connection_t* connection = x11->connection();
    // A compositing manager owns the _NET_WM_CM_Sn selection of the screen it manages; Qt
    // puts all its windows on the default screen, the first.
    const xcb_get_selection_owner_cookie_t cookie =
        xcb_get_selection_owner(connection, atom(connection, "_NET_WM_CM_S0"));
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(connection, cookie, nullptr);
    const bool owned = reply && reply->owner != XCB_NONE;
    free(reply);
    return owned;
}

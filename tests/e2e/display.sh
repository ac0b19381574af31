# Sourced by the X11 tests: a display of their own, with nothing of the desktop leaking in.
#   start_display WORKDIR SIZE
# Starts Xvfb (its pid in $xvfb_pid) and exports DISPLAY; returns 1 when it does not start.
# Also: wait_for, and tray_icon for the app whose pid is $app_pid.

start_display() {
    local work=$1 size=$2
    # No session daemons for anything started here; no desktop settings leaking in.
    export DBUS_SESSION_BUS_ADDRESS=disabled:
    export XDG_RUNTIME_DIR="$work/runtime"
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    export QT_QPA_PLATFORM=xcb
    unset WAYLAND_DISPLAY QT_QPA_PLATFORMTHEME QT_STYLE_OVERRIDE QT_SCALE_FACTOR SESSION_MANAGER
    # Xvfb picks a free number and writes it once it accepts clients.
    Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
    xvfb_pid=$!
    local tries
    for tries in $(seq 200); do
        [ -s "$work/display" ] && break
        sleep 0.1
    done
    [ -s "$work/display" ] || return 1
    export DISPLAY=":$(head -n1 "$work/display")"
    # Just after a server of the same number has gone, the first clients may still be
    # refused.
    wait_for 10 xprop -root -len 0 WM_NAME >/dev/null 2>&1
}

# Polls `command` every tenth of a second until it succeeds or `seconds` have passed.
#   wait_for SECONDS COMMAND...
wait_for() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

# The tray icon of the app $app_pid: its visible window with _XEMBED_INFO, icon-sized (Qt
# gives the panel _XEMBED_INFO too, and both the same name).
tray_icon() {
    local window WIDTH=0
    for window in $(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$window" 2>/dev/null)"
        [ "$WIDTH" -lt 100 ] || continue
        if xprop -id "$window" _XEMBED_INFO 2>/dev/null | grep -q '='; then
            echo "$window"
            return 0
        fi
    done
    return 1
}

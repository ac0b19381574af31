# Sourced by the X11 tests: a display of their own, with nothing of the desktop leaking in.
#   start_display WORKDIR SIZE
# Starts Xvfb (its pid in $xvfb_pid) and exports DISPLAY; returns 1 when it does not start.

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
}

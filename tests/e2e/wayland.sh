#!/bin/bash
# End to end on Wayland, where GNOME and KDE start their sessions: sway's headless backend with
# swaybar as the tray, which takes the icon as a StatusNotifierItem on a D-Bus session of our
# own. The icon registers; Activate opens the panel and hides it again; the tray menu's Paste
# takes a photograph another application offers; a click on Copy PNG puts the cutout on the
# Wayland clipboard; the menu's Quit ends the app; a second launch opens the panel of the
# first, found by its name on the bus, and ends. Sway refuses to run as root, so as root
# everything on the session runs as nobody.
#   wayland.sh PARVEL HELPER PHOTO SUBJECT_X SUBJECT_Y MODEL QT_PLATFORM_PLUGIN_DIR
# Exits 77, which CTest counts as skipped, where it cannot run, and says why.
set -Eeuo pipefail

app=$1 helper=$2 photo=$3 subject_x=$4 subject_y=$5 model=$6 qt_platforms=$7

skip() {
    echo "wayland: skipped: $*"
    exit 77
}
for need in sway:sway swaybar:sway swaymsg:sway dbus-daemon:dbus-daemon dbus-send:dbus-bin \
    wl-copy:wl-clipboard wl-paste:wl-clipboard jq:jq; do
    command -v "${need%%:*}" >/dev/null 2>&1 || skip "no ${need%%:*} (Debian package ${need#*:})"
done
[ -e "$qt_platforms/libqwayland-generic.so" ] ||
    skip "Qt has no Wayland platform plugin in $qt_platforms (Debian package qt6-wayland)"
if [ "$(id -u)" -eq 0 ]; then
    id nobody >/dev/null 2>&1 || skip "sway refuses root, and there is no user nobody to run it"
    switch_user=(setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups --)
else
    switch_user=()
fi

umask 022
work=$(mktemp -d "${TMPDIR:-/tmp}/parvel-wayland.XXXXXX")
pids=()

cleanup() {
    # Newest first: the app before the tray, the tray before the compositor and the bus.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
    done
    # swaybar is sway's child, not ours: it is waited for by looking.
    local deadline=$((SECONDS + 5)) pid
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
        until ended "$pid" || [ "$SECONDS" -ge "$deadline" ]; do
            sleep 0.1
        done
    done
    rm -rf "$work"
}
trap cleanup EXIT
for signal in INT TERM HUP; do
    trap "say 'FAILED: stopped by SIG$signal'; exit 1" "$signal"
done
# A command that fails outside a test of it ends the script under set -e: say which.
trap 'say "FAILED at line $LINENO: $BASH_COMMAND"' ERR
failure_screen=$PWD/wayland-failure.png
rm -f "$failure_screen"

say() { echo "wayland [${SECONDS}s]: $*"; }
die() {
    say "FAILED: $*"
    # What was on the screen, for whoever looks into it.
    if [ -n "${WAYLAND_SOCKET_PATH:-}" ] && command -v grim >/dev/null 2>&1 &&
        as_user grim - >"$failure_screen" 2>/dev/null; then
        say "the screen is in $failure_screen"
    fi
    [ -s "$work/app.log" ] && sed 's/^/app: /' "$work/app.log"
    exit 1
}

# Polls `command` every tenth of a second until it succeeds or `seconds` have passed.
now() { echo "${EPOCHREALTIME//[!0-9]/}"; }
wait_for() {
    local deadline=$(($(now) + $1 * 1000000))
    shift
    until "$@"; do
        [ "$(now)" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}
# Whether a process has ended (an unreaped child counts).
ended() {
    ! kill -0 "$1" 2>/dev/null || [[ "$(ps -o stat= -p "$1")" == Z* ]]
}

# The session's user gets a runtime folder and a home of its own; nothing of the caller's
# desktop leaks in.
unset DISPLAY WAYLAND_DISPLAY SWAYSOCK I3SOCK QT_QPA_PLATFORMTHEME QT_STYLE_OVERRIDE \
    QT_SCALE_FACTOR SESSION_MANAGER XDG_SESSION_TYPE XDG_CURRENT_DESKTOP DESKTOP_SESSION
export DBUS_SESSION_BUS_ADDRESS=disabled:
chmod 711 "$work"
mkdir -m 700 "$work/runtime" "$work/home" "$work/helper"
[ ${#switch_user[@]} -eq 0 ] || chown "$(id -u nobody):$(id -g nobody)" "$work/runtime" "$work/home"
session_env=(HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime"
    XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
    XDG_DATA_HOME="$work/home/.local/share")
as_user() { "${switch_user[@]}" env "${session_env[@]}" "$@"; }
# The same in the background, its pid in $!: setpriv and env exec what they run, so it is
# the pid of the command itself. Its input is the caller's, not /dev/null as for other
# background commands.
start_as_user() { "${switch_user[@]}" env "${session_env[@]}" "$@" <&0 & }
# The helper runs as the caller, beside the session.
run_helper() { XDG_RUNTIME_DIR="$work/helper" QT_QPA_PLATFORM=offscreen "$helper" "$@"; }

# The app and its model where that user may read them: links, or copies where a link would
# not be readable. The app finds the model beside it, in ../share/parvel.
run_app=$app
if [ ${#switch_user[@]} -gt 0 ]; then
    mkdir -p "$work/app/bin" "$work/app/share/parvel"
    share() {
        if ! { ln "$1" "$2" 2>/dev/null && as_user test -r "$2"; }; then
            rm -f "$2"
            cp "$1" "$2" && chmod a+rX "$2"
        fi
    }
    share "$app" "$work/app/bin/parvel" || die "could not lay out the app"
    share "$model" "$work/app/share/parvel/$(basename "$model")" || die "could not lay out the model"
    run_app=$work/app/bin/parvel
    as_user test -x "$run_app" || die "the app cannot be run as nobody"
fi

# A D-Bus session of our own, which starts no services by itself.
cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/runtime/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
start_as_user dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile >"$work/dbus.log" 2>&1
pids+=($!)
session_env+=(DBUS_SESSION_BUS_ADDRESS="unix:path=$work/runtime/bus")
bus() { as_user dbus-send --session --print-reply "$@"; }
bus_value() { as_user dbus-send --session --print-reply=literal "$@"; }
# The process on the other end of a bus name.
bus_pid() {
    bus_value --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetConnectionUnixProcessID "string:$1" 2>/dev/null | awk '{print $2}'
}
wait_for 10 bus --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.GetId \
    >/dev/null 2>&1 || die "the D-Bus session did not start"

# The compositor: one 1280x800 output, no window decorations, and a bar with the tray.
cat >"$work/sway.conf" <<EOF
xwayland disable
output HEADLESS-1 resolution 1280x800 position 0 0
default_border none
default_floating_border none
bar {
    position top
    tray_output *
}
EOF
start_as_user WLR_BACKENDS=headless WLR_RENDERER=pixman sway --config "$work/sway.conf" \
    >"$work/sway.log" 2>&1
sway_pid=$!
pids+=("$sway_pid")
# The first socket in the runtime folder whose name matches PATTERN.
socket_in_runtime() {
    local path
    for path in "$work"/runtime/$1; do
        [ -S "$path" ] && echo "$path" && return 0
    done
    return 1
}
# Its IPC answers once the Wayland socket is up.
sway_up() {
    ipc_socket=$(socket_in_runtime 'sway-ipc.*.sock') &&
        as_user swaymsg --socket "$ipc_socket" -t get_version >/dev/null 2>&1
}
if ! wait_for 20 sway_up; then
    sed 's/^/sway: /' "$work/sway.log"
    die "sway did not start"
fi
WAYLAND_SOCKET_PATH=$(socket_in_runtime 'wayland-*') || die "sway has no Wayland socket"
session_env+=(WAYLAND_DISPLAY="$(basename "$WAYLAND_SOCKET_PATH")" SWAYSOCK="$ipc_socket")
sway_msg() { as_user swaymsg "$@"; }
say "sway on $WAYLAND_SOCKET_PATH"

# The tray host; the app decides once at start whether there is a tray, so it comes first.
watcher_up() {
    bus_value --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
        string:org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true
}
wait_for 20 watcher_up || die "swaybar did not take the StatusNotifierWatcher name"
swaybar_pid=$(bus_pid org.kde.StatusNotifierWatcher)
[ -n "$swaybar_pid" ] || die "no process owns the StatusNotifierWatcher name"
pids+=("$swaybar_pid")

# The headless backend has no input devices, and a seat without a pointer sends clients no
# clicks: the helper lends it one.
WAYLAND_DISPLAY=$WAYLAND_SOCKET_PATH XDG_RUNTIME_DIR="$work/helper" "$helper" pointer \
    >"$work/pointer.log" 2>&1 &
pids+=($!)
seat_has_pointer() { sway_msg -t get_seats | jq -e 'any(.[]; .capabilities % 2 == 1)' >/dev/null; }
wait_for 10 seat_has_pointer || die "the seat has no pointer: $(cat "$work/pointer.log")"

start_as_user QT_QPA_PLATFORM=wayland "$run_app" >"$work/app.log" 2>&1
app_pid=$!
pids+=("$app_pid")

# 1. The icon registers with the watcher: an item of the app's own connection.
registered_item() {
    local entry
    for entry in $(bus_value --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
        org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher \
        string:RegisteredStatusNotifierItems 2>/dev/null); do
        # "variant array [ SERVICE/PATH ... ]"; an entry may also be a service alone.
        case $entry in variant | array | '[' | ']') continue ;; esac
        item_service=${entry%%/*}
        item_path=/${entry#*/}
        [ "$item_service" != "$entry" ] || item_path=/StatusNotifierItem
        [ "$(bus_pid "$item_service")" = "$app_pid" ] && return 0
    done
    return 1
}
wait_for 30 registered_item || die "no StatusNotifierItem of the app registered"
say "the icon registered as $item_service$item_path"

# 2. Activate, as a click on the icon: the panel opens with the focus, a second one hides it.
activate() {
    bus --dest="$item_service" "$item_path" org.kde.StatusNotifierItem.Activate int32:0 int32:0 \
        >/dev/null
}
# The panel's window as sway has it: sets panel_x, panel_y (its content's top left corner on
# the output), panel_height and panel_focused; fails while there is none.
panel() {
    local found
    found=$(sway_msg -t get_tree | jq -r --argjson pid "$app_pid" '
        [.. | objects | select(.pid? == $pid and .name == "Parvel" and .visible)] | first
        | select(.) | "\(.rect.x + .window_rect.x) \(.rect.y + .window_rect.y)"
                      + " \(.window_rect.height) \(.focused)"') || return 1
    [ -n "$found" ] && read -r panel_x panel_y panel_height panel_focused <<<"$found"
}
panel_hidden() { ! panel; }
panel_focused() { panel && [ "$panel_focused" = true ]; }
activate
wait_for 20 panel || die "Activate did not open the panel"
wait_for 10 panel_focused || die "the panel does not have the focus"
activate
wait_for 10 panel_hidden || die "a second Activate did not hide the panel"
say "Activate opens and hides the panel"

# 3. The photograph on the clipboard, as another application offers it, and the tray menu's
# Paste. wl-copy serves it until someone else takes the clipboard: the app does, when it copies
# the cutout.
run_helper png "$photo" "$work/photo.png" || die "could not prepare the photograph"
start_as_user wl-copy --foreground --type image/png <"$work/photo.png" >"$work/wl-copy.log" 2>&1
copy_pid=$!
pids+=("$copy_pid")
offered() { as_user wl-paste --list-types 2>/dev/null | grep -qx image/png; }
wait_for 10 offered || die "the photograph is not on the clipboard"

menu_path=$(bus_value --dest="$item_service" "$item_path" org.freedesktop.DBus.Properties.Get \
    string:org.kde.StatusNotifierItem string:Menu | awk '{print $2}')
[ -n "$menu_path" ] || die "the item has no menu"
# The id of the tray menu's entry labelled LABEL, from the menu's layout. awk reads it all: an
# early exit would end dbus-send by SIGPIPE, a failure under pipefail.
menu_entry() {
    bus --dest="$item_service" "$menu_path" com.canonical.dbusmenu.GetLayout int32:0 int32:-1 \
        array:string: | awk -v want="\"$1\"" '
        $1 == "int32" { id = $2 }
        !found && label && $1 == "variant" && $2 == "string" &&
        substr($0, index($0, "string ") + 7) == want {
            print id
            found = 1
        }
        { label = $1 == "string" && $2 == "\"label\"" }'
}
choose() {
    local id
    id=$(menu_entry "$1")
    [ -n "$id" ] || die "the tray menu has no \"$1\""
    bus --dest="$item_service" "$menu_path" com.canonical.dbusmenu.Event "int32:$id" \
        string:clicked variant:int32:0 uint32:0 >/dev/null
}
choose Paste
wait_for 10 panel || die "Paste did not open the panel"
say "pasted from the tray menu"

# 4. Copy PNG, clicked where the helper's layout of the same widgets puts it. It works once the
# cutout is there; until then it is disabled and a click does nothing. The click that copies
# takes the clipboard from wl-copy, which then ends.
place=$(run_helper copy-button) || die "no place for Copy PNG: the helper failed"
read -r copy_x copy_from_bottom <<<"$place"
[[ "$copy_x" =~ ^[0-9]+$ && "$copy_from_bottom" =~ ^[0-9]+$ ]] ||
    die "no place for Copy PNG: the helper said '$place'"
click() {
    sway_msg "seat - cursor set $1 $2" >/dev/null &&
        sway_msg "seat - cursor press button1" >/dev/null &&
        sway_msg "seat - cursor release button1" >/dev/null
}
copied() {
    panel || return 1
    click $((panel_x + copy_x)) $((panel_y + panel_height - copy_from_bottom))
    wait_for 1 ended "$copy_pid"
}
wait_for 60 copied || die "Copy PNG never took the clipboard: no cutout from the paste, or no copy"
say "copied"

types=$(as_user wl-paste --list-types) || die "could not read the clipboard's types"
[ "$types" = image/png ] || die "the clipboard offers \"$types\", not image/png alone"
as_user wl-paste --type image/png >"$work/cutout.png" || die "could not read the clipboard"
run_helper check "$work/cutout.png" "$photo" "$subject_x" "$subject_y" ||
    die "the clipboard does not hold a cutout of the photograph"
ended "$app_pid" && die "the app is gone"

# 5. The tray menu's Quit ends the process, tray icon and all. Under a sanitizer the exit runs
# its leak check, 0.35 s of the 0.46 s a quit takes on two idle cores and over two seconds
# under CI's parallel tests: there the bound only tells a quit from a hang.
choose Quit
say "quit"
quit_bound=2
[ -z "${ASAN_OPTIONS:-}${TSAN_OPTIONS:-}" ] || quit_bound=10
wait_for "$quit_bound" ended "$app_pid" || die "the app did not quit within $quit_bound seconds"

# 6. One instance: the app owns its AppStream id on the bus; a second launch asks it to open the
# panel and ends, and there is still one icon.
start_as_user QT_QPA_PLATFORM=wayland "$run_app" >"$work/app.log" 2>&1
app_pid=$!
pids+=("$app_pid")
wait_for 30 registered_item || die "no StatusNotifierItem of the app registered on the next start"
[ "$(bus_pid app.parvel.Parvel)" = "$app_pid" ] || die "the app does not own app.parvel.Parvel"
panel_hidden || die "the panel is open before anyone asked for it"
second_status=0
as_user QT_QPA_PLATFORM=wayland timeout 20 "$run_app" >"$work/second.log" 2>&1 || second_status=$?
[ "$second_status" = 0 ] || die "the second launch exited with $second_status: $(cat "$work/second.log")"
wait_for 10 panel || die "the second launch did not open the panel"
items=$(bus_value --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
    org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher \
    string:RegisteredStatusNotifierItems | grep -o 'StatusNotifierItem' | wc -l)
[ "$items" = 1 ] || die "$items tray icons after two launches"
say "a second launch opened the panel and ended; one icon"
# The panel's opening started loading the model, which the quit stops at its next step. Before
# it did, the quit waited for the whole load: over ten seconds on CI's loaded cores.
choose Quit
wait_for 10 ended "$app_pid" || die "the app did not quit within ten seconds"
say "passed"

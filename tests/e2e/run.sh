#!/bin/bash
# End to end, as a person uses Parvel: on a virtual X display with a window manager and a
# tray, click the tray icon, copy a photograph to the clipboard, press Ctrl+V in the panel,
# wait for the cutout (the panel growing away from the tray), press "Copy PNG",
# read the PNG back from the clipboard, see Escape and a click in another window hide the
# panel and the tray menu open after either and while the Save dialog is up, and quit during
# an analysis. Then launch it twice: one icon, the panel open; and quit from the tray menu
# while the Open dialog is up.
#   run.sh PARVEL HELPER PHOTO SUBJECT_X SUBJECT_Y [EDGE]
# EDGE is the screen edge the tray is on, top (the default) or bottom.
set -euo pipefail

app=$1 helper=$2 photo=$3 subject_x=$4 subject_y=$5 edge=${6:-top}
work=$(mktemp -d "${TMPDIR:-/tmp}/parvel-e2e.XXXXXX")
pids=()

cleanup() {
    # Newest first: the app before its tray, the tray before the display.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

say() { echo "e2e [${SECONDS}s]: $*"; }
die() {
    say "FAILED: $*"
    [ -s "$work/app.log" ] && sed 's/^/app: /' "$work/app.log"
    exit 1
}

# A display of our own.
. "$(dirname "$0")/display.sh"
started=yes
start_display "$work" 1280x800 || started=no
[ -z "${xvfb_pid:-}" ] || pids+=("$xvfb_pid")
[ "$started" = yes ] || die "Xvfb did not start"
say "display $DISPLAY"

# A window manager, as on a desktop: quitting, focus and the popover behave differently
# under one. It gives up at once when the display refuses it, so it gets three tries, and it
# runs once the root window names it (xprop's "no such atom on any window" is no answer).
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
wm_up_or_gone() { wm_running || ! kill -0 "$wm_pid" 2>/dev/null; }
for try in 1 2 3; do
    openbox --sm-disable >"$work/wm.log" 2>&1 &
    wm_pid=$!
    pids+=($wm_pid)
    wait_for 20 wm_up_or_gone || true
    wm_running && break
done
wm_running || die "the window manager did not start: $(cat "$work/wm.log")"

# The tray host; the app decides once at start whether there is a tray, so it comes first.
trayer --edge "$edge" --align right --widthtype pixel --width 120 --height 28 \
    --SetDockType false --SetPartialStrut false >"$work/trayer.log" 2>&1 &
pids+=($!)
wait_for 20 "$helper" tray 2>/dev/null || die "the tray did not start"

# On two cores, as most laptops have, so that a forward lasts long enough to quit during it.
two_cores() {
    local list cpu first="" part
    list=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
    for part in ${list//,/ }; do
        for cpu in $(seq "${part%-*}" "${part#*-}"); do
            [ -z "$first" ] && first=$cpu && continue
            echo "$first,$cpu"
            return
        done
    done
    echo "$first"
}
taskset -c "$(two_cores)" "$app" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=($app_pid)

geometry() { xdotool getwindowgeometry --shell "$1"; }
# A window's place settles shortly after it is shown: waits until two looks agree, and sets
# X, Y, WIDTH and HEIGHT.
settle() {
    local previous="" current
    current=$(geometry "$1")
    while [ "$current" != "$previous" ]; do
        sleep 0.5
        previous=$current current=$(geometry "$1")
    done
    eval "$current"
}
wait_for 30 tray_icon >/dev/null || die "no tray icon appeared"
icon=$(tray_icon)
settle "$icon"
say "tray icon at ${X},${Y} ${WIDTH}x${HEIGHT}"
xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1

panel_window() { xdotool search --onlyvisible --name '^Parvel$' 2>/dev/null | head -n1; }
panel_hidden() { [ -z "$(panel_window)" ]; }
panel_shown() { [ -n "$(panel_window)" ]; }
panel_focused() { [ "$(xdotool getwindowfocus 2>/dev/null)" = "$(panel_window)" ]; }
wait_for 20 panel_shown || die "the panel did not open"
wait_for 10 panel_focused || die "the panel is not the active window"
panel=$(panel_window)
# By the icon, its edge there staying put as it grows from the drop zone to the editor: the
# top edge under an icon at the top, the bottom edge over one at the bottom.
icon_top=$Y icon_bottom=$((Y + HEIGHT))
near_edge() {
    eval "$(geometry "$panel")"
    if [ "$edge" = top ]; then echo "$Y"; else echo $((Y + HEIGHT)); fi
}
panel_edge=$(near_edge)
eval "$(geometry "$panel")"
drop_height=$HEIGHT
if [ "$edge" = top ]; then
    [ "$panel_edge" -ge "$icon_bottom" ] && [ "$panel_edge" -le $((icon_bottom + 8)) ]
else
    [ "$panel_edge" -le "$icon_top" ] && [ "$panel_edge" -ge $((icon_top - 8)) ]
fi || die "the panel's $edge edge ($panel_edge) is not by the icon ($icon_top to $icon_bottom)"

# The photograph on the clipboard, as a browser would put it there. xclip owns the clipboard
# until someone else takes it: the app does, when it copies the cutout.
"$helper" png "$photo" "$work/photo.png" || die "could not prepare the photograph"
xclip -quiet -selection clipboard -t image/png -i "$work/photo.png" >"$work/xclip.log" 2>&1 &
xclip_pid=$!
pids+=($xclip_pid)
wait_for 10 sh -c 'xclip -selection clipboard -t TARGETS -o 2>/dev/null | grep -q image/png' ||
    die "the photograph is not on the clipboard"
xdotool key --clearmodifiers ctrl+v
say "pasted"

place=$("$helper" copy-button) || die "no place for Copy PNG: the helper failed"
read -r copy_x copy_from_bottom <<<"$place"
[[ "$copy_x" =~ ^[0-9]+$ && "$copy_from_bottom" =~ ^[0-9]+$ ]] ||
    die "no place for Copy PNG: the helper said '$place'"
# "Copy PNG" works once the cutout is there; until then it is disabled and a click does
# nothing. A click that copies takes the clipboard from xclip, which then ends.
copied() {
    eval "$(geometry "$panel")"
    # No --sync: from the second try on the pointer is there already, and it would wait for a
    # movement that never comes. The server handles the move before the click anyway.
    xdotool mousemove $((X + copy_x)) $((Y + HEIGHT - copy_from_bottom)) click 1
    sleep 0.4
    ! kill -0 "$xclip_pid" 2>/dev/null
}
wait_for 90 copied || die "Copy PNG never took the clipboard"
say "copied"
moved_to=$(near_edge)
eval "$(geometry "$panel")"
[ "$moved_to" = "$panel_edge" ] || die "the panel's $edge edge moved from $panel_edge to" \
    "$moved_to as it went from $drop_height to $HEIGHT px"
say "the panel went from $drop_height to $HEIGHT px, its $edge edge by the icon"

wait_for 10 sh -c 'xclip -selection clipboard -t TARGETS -o 2>/dev/null | grep -qx image/png' ||
    die "no image/png on the clipboard"
xclip -selection clipboard -t image/png -o >"$work/cutout.png" || die "could not read the clipboard"
"$helper" check "$work/cutout.png" "$photo" "$subject_x" "$subject_y" ||
    die "the clipboard does not hold a cutout of the photograph"
kill -0 "$app_pid" 2>/dev/null || die "the app is gone"

# Under load a synthetic click now and then reaches no one (1 run in about 20): when what it
# should do has not happened after 5 s, this says what the screen looked like and the caller
# clicks once more, which still tells a lost click from an app that no longer answers.
lost_click() {
    local window
    say "$1 5 s after the click; clicking once more. Pointer: $(xdotool getmouselocation 2>&1)," \
        "focus: $(xdotool getwindowfocus 2>&1)"
    for window in $(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null); do
        say "  app window $window: $(xdotool getwindowgeometry "$window" 2>&1 | tr '\n' ' ')"
    done
}
# Waits for `check` after a click of `button` where the pointer is, clicking once more if need
# be, and fails with `what` if it still does not come within `seconds`.
#   clicked_for BUTTON SECONDS WHAT CHECK...
clicked_for() {
    local button=$1 seconds=$2 what=$3
    shift 3
    wait_for 5 "$@" && return 0
    lost_click "$what"
    xdotool click "$button"
    wait_for "$seconds" "$@" || die "$what"
}

# A popover: Escape hides the panel, and so does another application taking the focus.
other_window() { xdotool search --onlyvisible --name '^other$' 2>/dev/null | head -n1; }
open_panel() {
    eval "$(geometry "$icon")"
    # Off the icon first: a --sync move to where the pointer already is waits for a motion
    # event that never comes (xdotool gives up after 15 s).
    xdotool mousemove 0 0
    xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
    clicked_for 1 10 "the panel did not open again" panel_shown
    wait_for 10 panel_focused || die "the panel is not the active window again"
    panel=$(panel_window)
}
# The tray menu: a window of the app's that bypasses the window manager, not the icon, and
# taller than the icon's tooltip.
menu_shown() {
    local window X Y WIDTH HEIGHT SCREEN WINDOW
    for window in $(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null); do
        [ "$window" != "$icon" ] || continue
        xwininfo -id "$window" 2>/dev/null | grep -q 'Override Redirect State: yes' || continue
        eval "$(geometry "$window" 2>/dev/null)"
        [ "${HEIGHT:-0}" -lt 80 ] || return 0
    done
    return 1
}
menu_hidden() { ! menu_shown; }
# Right-clicks the icon; the menu opens, whatever came before (which $1 says).
open_menu() {
    local X Y WIDTH HEIGHT SCREEN WINDOW
    eval "$(geometry "$icon")"
    xdotool mousemove 0 0
    xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
    clicked_for 3 5 "the tray menu did not open $1" menu_shown
}
close_menu() {
    xdotool key Escape
    wait_for 5 menu_hidden || die "Escape did not close the tray menu"
}
xdotool key --clearmodifiers Escape
wait_for 5 panel_hidden || die "Escape did not hide the panel"
open_menu "after Escape hid the panel"
close_menu
open_panel
xmessage -title other "another application" >/dev/null 2>&1 &
pids+=($!)
# The window manager maps it, then again in its frame: found only once it manages it (a
# click on a window it has not taken over yet moves no focus).
found_other() {
    other=$(other_window) && [ -n "$other" ] &&
        xprop -id "$other" _NET_FRAME_EXTENTS 2>/dev/null | grep -q '='
}
wait_for 10 found_other || die "the other window did not appear"
settle "$other"
# A click elsewhere: in the other window, away from its button.
xdotool mousemove --sync $((X + 6)) $((Y + 6)) click 1
if ! wait_for 5 panel_hidden; then
    lost_click "the panel stayed up after a click in another window"
    settle "$other"
    xdotool mousemove --sync $((X + 6)) $((Y + 6)) click 1
    wait_for 5 panel_hidden || die "the panel stayed up after a click in another window"
fi
open_menu "after a click elsewhere hid the panel"
close_menu
say "the panel hides as a popover does, and the tray menu opens after"
open_panel

# A dialog of the panel's, found by the start of its title; sets $dialog.
found_dialog() {
    dialog=$(xdotool search --all --onlyvisible --pid "$app_pid" --name "^$1" 2>/dev/null |
        head -n1) && [ -n "$dialog" ]
}
# This tray is no dock, so windows may cover it, as a dialog centred on the panel does: once
# the window manager has placed it, the dialog goes out of the way.
dialog_aside() {
    settle "$dialog"
    xdotool windowmove "$dialog" 40 300
    moved() { eval "$(geometry "$dialog")" && [ "$Y" -ge 300 ]; }
    wait_for 5 moved || die "the dialog did not move out of the icon's way"
}
# The tray menu while the Save dialog is up; Escape in the dialog then closes it alone.
read -r save_x save_from_bottom < <("$helper" save-button) || die "no place for Save PNG"
eval "$(geometry "$panel")"
xdotool mousemove --sync $((X + save_x)) $((Y + HEIGHT - save_from_bottom)) click 1
wait_for 10 found_dialog Save || die "Save PNG did not open the Save dialog"
dialog_aside
open_menu "while the Save dialog is up"
close_menu
xdotool windowactivate --sync "$dialog" key --clearmodifiers Escape
save_closed() { ! found_dialog Save; }
wait_for 5 save_closed || die "Escape did not close the Save dialog"
wait_for 10 panel_focused || die "the panel is not the active window after the Save dialog"
say "the tray menu opens while the Save dialog is up"

# Quit during an analysis: the cutout on the clipboard pasted back is analysed again, and the
# forward stops at its next layer, so the process ends, tray icon and all, within half a
# second of the click. The forward is seen running as threads of the app on a core at once.
read -r quit_x quit_from_bottom < <("$helper" quit-button) || die "no place for Quit"
gone() { ! kill -0 "$app_pid" 2>/dev/null || { wait_exited=$(ps -o stat= -p "$app_pid"); [ "${wait_exited#Z}" != "$wait_exited" ]; }; }
forwarding() { [ "$(ps -L -o stat= -p "$app_pid" | grep -c '^R')" -ge 2 ]; }
# Under a sanitizer every step is slower and the exit runs its leak check: there the bound
# only tells a stop from a wait; the half second holds for the uninstrumented build.
quit_bound_ms=500
[ -z "${ASAN_OPTIONS:-}${TSAN_OPTIONS:-}" ] || quit_bound_ms=2000
xdotool key --clearmodifiers ctrl+v
wait_for 20 forwarding || die "no analysis started after the second paste"
eval "$(geometry "$panel")"
xdotool mousemove --sync $((X + quit_x)) $((Y + HEIGHT - quit_from_bottom))
clicked=$(date +%s%N)
xdotool click 1
# Watched past the bound, so that a failure says whether the app was late or never went.
until gone; do
    [ $(($(date +%s%N) - clicked)) -lt 10000000000 ] ||
        die "the app did not quit within 10 s during an analysis"
    sleep 0.02
done
quit_ms=$((($(date +%s%N) - clicked) / 1000000))
[ "$quit_ms" -lt "$quit_bound_ms" ] ||
    die "the app quit $quit_ms ms after Quit during an analysis, over the bound of $quit_bound_ms ms"
say "quit during an analysis in $quit_ms ms"

# One instance: a second launch opens the first one's panel and ends; there is one icon.
# Without a session bus here, they meet on the socket in the test's own runtime folder.
taskset -c "$(two_cores)" "$app" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=($app_pid)
wait_for 30 tray_icon >/dev/null || die "no tray icon appeared on the next start"
icon=$(tray_icon)
settle "$icon"
has_socket() { [ -S "$XDG_RUNTIME_DIR/app.parvel.Parvel.socket" ]; }
wait_for 10 has_socket || die "the app did not take its socket"
panel_hidden || die "the panel is open before anyone asked for it"
second_status=0
timeout 20 "$app" >"$work/second.log" 2>&1 || second_status=$?
[ "$second_status" = 0 ] || die "the second launch exited with $second_status:" \
    "$(cat "$work/second.log")"
wait_for 10 panel_shown || die "the second launch did not open the panel"
icons() {
    local window count=0 X Y WIDTH HEIGHT SCREEN WINDOW
    for window in $(xdotool search --onlyvisible --class '^parvel$' 2>/dev/null); do
        eval "$(geometry "$window" 2>/dev/null)"
        [ "${WIDTH:-100}" -lt 100 ] && xprop -id "$window" _XEMBED_INFO 2>/dev/null | grep -q '=' &&
            count=$((count + 1))
    done
    echo "$count"
}
[ "$(icons)" = 1 ] || die "$(icons) tray icons after two launches"
say "a second launch opened the panel and ended; one icon"

# The tray menu while the Open dialog is up: it opens, and its Quit closes the dialog and ends
# the app. "Choose File…" is where the helper's layout of the same widgets puts it.
panel=$(panel_window)
read -r choose_x choose_y drop_height_laid_out < <("$helper" choose-button) ||
    die "no place for Choose File"
eval "$(geometry "$panel")"
[ "$HEIGHT" = "$drop_height_laid_out" ] ||
    die "the drop zone is $HEIGHT px high, the helper laid it out $drop_height_laid_out px high"
xdotool mousemove --sync $((X + choose_x)) $((Y + choose_y)) click 1
wait_for 10 found_dialog Open || die "Choose File did not open the Open dialog"
dialog_aside
open_menu "while the Open dialog is up"
# Up from no entry selects the last one, Quit. The panel's opening started loading the model,
# which a quit waits for.
xdotool key Up Return
wait_for 10 gone || die "Quit in the tray menu did not end the app while the Open dialog was up"
say "the tray menu's Quit ended the app while the Open dialog was up"
say "passed"

#!/bin/bash
# Pasting from another application over a real X11 clipboard (Xvfb and xclip): offscreen,
# Qt never converts clipboard data, so this is where that path is seen.
#   paste.sh HELPER
set -euo pipefail

helper=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/parvel-paste.XXXXXX")
xvfb=""
cleanup() {
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/display.sh"
started=yes
start_display "$work" 640x480 || started=no
xvfb=${xvfb_pid:-}
[ "$started" = yes ] || { echo "Xvfb did not start"; exit 1; }
"$helper" paste-cases "$work"

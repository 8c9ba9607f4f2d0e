#!/usr/bin/env bash
# The real program in a desktop session (run through desktop-session.sh):
# its window, a second launch, closing with and without a tray, a minimised
# start, a set-up that fails, launch at login and a notification.
# First runs the web view test program against the same session.
# Usage: program_test.sh KORVEXA DESKTOP_STUB WEBVIEW_TEST
set -uo pipefail
prog="$1"
stub="$2"
webview_test="$3"
root="$KORVEXA_TEST_ROOT"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; }
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in "$root"/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -20 "$f"; }; done
  exit 1
}
wait_for() {  # condition, tenths of a second
  local i
  for ((i = 0; i < ${2:-200}; i++)); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}
window_shown() { xdotool search --onlyvisible --name '^KORVEXA$' >/dev/null 2>&1; }
action() {
  gdbus call --session --dest com.orbimsoft.korvexa --object-path /com/orbimsoft/korvexa \
    --method org.gtk.Actions.Activate "$1" [] {} >/dev/null
}
running() { kill -0 "$1" 2>/dev/null; }
ends_with() {  # pid, status
  wait_for "! running $1" 100 || fail "the program did not end"
  wait "$1"
  local rc=$?
  [ "$rc" -eq "$2" ] || fail "exit status $rc, expected $2"
}
start() {  # data folder name; the pid in $pid
  KORVEXA_DATA_DIR="$root/$1" "$prog" >"$root/$1.log" 2>&1 &
  pid=$!
  pids+=("$pid")
}

"$stub" --notifications "$root/notifications" >"$root/stub-notify.log" 2>&1 &
pids+=($!)
wait_for 'grep -q ready "$root/stub-notify.log"' || fail "notification stand-in"

echo "the web view and the page bridge"
KORVEXA_NOTIFY_RECORD="$root/notifications" "$webview_test" || fail "web view test"

echo "an unusable data folder: no window, the set-up message, a non-zero status"
touch "$root/plain-file"
KORVEXA_DATA_DIR="$root/plain-file/data" "$prog" >"$root/bad.log" 2>&1
rc=$?
[ "$rc" -ne 0 ] || fail "status 0 for an unusable data folder"
grep -q '^Failed to setup app: error encountered during setup hook: ' "$root/bad.log" ||
  fail "no set-up message"
window_shown && fail "a window for a failed start"

echo "without a tray: the window shows; a second launch exits 0 and brings it back"
start plain
wait_for window_shown || fail "the window was not shown"
wid="$(xdotool search --onlyvisible --name '^KORVEXA$' | head -1)"
xdotool windowunmap "$wid"
wait_for '! window_shown' 50 || fail "the window could not be unmapped"
KORVEXA_DATA_DIR="$root/plain" "$prog" >"$root/second.log" 2>&1
rc=$?
[ "$rc" -eq 0 ] || fail "second launch status $rc"
wait_for window_shown 50 || fail "the second launch did not bring the window back"
[ "$(xdotool search --onlyvisible --name '^KORVEXA$' | wc -l)" -eq 1 ] || fail "a second window"
echo "without a tray: closing ends the program with 0, though closeToTray is on"
action close-window
ends_with "$pid" 0

echo "with a tray: a minimised start stays hidden; the menu drives the program"
"$stub" --tray "$root/tray-item" >"$root/stub-tray.log" 2>&1 &
pids+=($!)
wait_for 'grep -q ready "$root/stub-tray.log"' || fail "tray stand-in"
"$stub" --settings "$root/tray" '{"startMinimized": true, "startOnBoot": true}' || fail "settings"
entry="$XDG_CONFIG_HOME/autostart/com.orbimsoft.korvexa.desktop"
start tray
wait_for '[ -s "$root/tray-item" ]' || fail "no tray item registered"
read -r item_bus item_path <"$root/tray-item"
menu="$(gdbus call --session --dest "$item_bus" --object-path "$item_path" \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Menu |
  grep -o "'/[^']*'" | tr -d "'")"
[ -n "$menu" ] || fail "the tray item has no menu"
layout() {
  gdbus call --session --dest "$item_bus" --object-path "$menu" \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'
}
item_id() {  # label
  layout | grep -oE "\(([0-9]+), \{[^}]*'label': <'$1'>" | head -1 | grep -oE '^\([0-9]+' | tr -d '('
}
click() {  # label
  local id
  id="$(item_id "$1")"
  [ -n "$id" ] || fail "no menu item \"$1\""
  gdbus call --session --dest "$item_bus" --object-path "$menu" \
    --method com.canonical.dbusmenu.Event "$id" clicked '<0>' 0 >/dev/null
}
auto_tick() {  # the toggle-state of "Terima otomatis"
  layout | grep -oE "\{[^}]*'label': <'Terima otomatis'>[^}]*\}" | grep -oE "'toggle-state': <[0-9]+>" |
    grep -oE '[0-9]+'
}
sleep 1
window_shown && fail "a minimised start showed the window"
grep -q "tray:" "$root/tray.log" && fail "the tray failed with a host present"
# Indonesian, the default language; the separator before "Keluar".
for label in "Buka KORVEXA" "Buka folder penerimaan" "Terima otomatis" "Keluar"; do
  [ -n "$(item_id "$label")" ] || fail "no menu item $label"
done
[ "$(auto_tick)" = 1 ] || fail "the auto item is not ticked"

echo "the auto item flips autoReceive; the snapshot moves the tick and writes the autostart entry"
click "Terima otomatis"
wait_for '[ -f "$entry" ]' || fail "startOnBoot on wrote no autostart entry"
grep -q "^Exec=.*korvexa" "$entry" || fail "the entry does not start the program"
wait_for '[ "$(auto_tick)" = 0 ]' 50 || fail "the tick did not follow autoReceive"
sleep 0.5
[ "$(auto_tick)" = 0 ] || fail "setting the tick ran its handler"

echo "open shows the window; closing hides it; a second launch brings it back"
click "Buka KORVEXA"
wait_for window_shown || fail "open did not show the window"
action close-window
wait_for '! window_shown' 50 || fail "closing did not hide the window"
running "$pid" || fail "closing with a tray ended the program"
KORVEXA_DATA_DIR="$root/tray" "$prog" >/dev/null 2>&1 || fail "second launch"
wait_for window_shown 50 || fail "the second launch did not show the hidden window"
echo "quit ends the program with 0"
click "Keluar"
ends_with "$pid" 0
echo "passed"

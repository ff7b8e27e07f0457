#!/usr/bin/env bash
# Runs inside dbus-run-session with DISPLAY set and no XEmbed tray host: with a StatusNotifier
# watcher on the session bus (tests/e2e/sni_watcher.py, run by Debian's Python for its GObject
# bindings; it also plays the host), the real halvo-phone puts its icon there with the tray's
# menu, and the menu's entries work.
#   desktop_tray_e2e.sh BUILD_DIR WORK_DIR
set -uo pipefail
build=$1
work=$2/tray
mkdir -p "$work"
root=$(cd "$(dirname "$0")/../.." && pwd)
app_bin="$build/src/halvo-phone"
backend_bin="$build/src/desktop_backend_standin"
passed=0
failed=0
source "$root/tests/e2e/e2e_lib.sh"
watcher_pid=""
app=""
finish() {
  [[ -n "$app" ]] && kill -KILL "$app" 2>/dev/null
  [[ -n "$watcher_pid" ]] && kill "$watcher_pid" 2>/dev/null && wait "$watcher_pid" 2>/dev/null
  exec 4>&- 2>/dev/null
  echo "$passed passed, $failed failed"
  [[ $failed -eq 0 ]]
  exit
}
mapped() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }

out="$work/watcher.out"
mkfifo "$work/watcher.in"
/usr/bin/python3 "$root/tests/e2e/sni_watcher.py" <"$work/watcher.in" >"$out" 2>"$work/watcher.err" &
watcher_pid=$!
exec 4>"$work/watcher.in"
if ! wait_for "grep -qx ready '$out'" 20; then
  bad "the StatusNotifier watcher is on the session bus"
  cat "$work/watcher.err"
  finish
fi

home="$work/home"
mkdir -p "$home" "$work/runtime"
chmod 700 "$work/runtime"
port=$(free_port)
HOME="$home" XDG_DATA_HOME="" XDG_RUNTIME_DIR="$work/runtime" HALVO_PHONE_RESOURCE_DIR="$work/none" \
  HALVO_PHONE_BACKEND_BIN="$backend_bin" HALVO_PHONE_BACKEND_PORT="$port" \
  HALVO_PHONE_TEST_INTERVALS="kill_grace=500" \
  "$app_bin" >"$work/app.out" 2>"$work/app.err" &
app=$!
err="$work/app.err"
wait_for "grep -q 'Backend ready on port $port' '$err'" 60

check "the icon is on the StatusNotifier host" \
  "wait_for \"grep -q '^item id=halvo-phone-main ' '$out'\" 20"
check "the log says where the icon went, and not that there is no tray" \
  "grep -qF '[HalvoPhone] Tray: no XEmbed tray host; the icon is on the StatusNotifier host' '$err' && \
   ! grep -qF '[HalvoPhone] No tray' '$err'"
check "the icon is titled and active" "grep -q '^item id=halvo-phone-main title=Halvo Zadaz status=Active ' '$out'"
icon_file=$(sed -n 's/^item id=halvo-phone-main .* icon=//p' "$out" | head -1)
check "its image is the program's icon, in a private folder" \
  "[[ -f '$icon_file' ]] && cmp -s '$icon_file' '$root/desktop-config/icons/halvo-phone.png' && \
   [[ \$(stat -c %a \"\$(dirname '$icon_file')\") == 700 ]]"
menu=$(grep '^entry' "$out" | head -4 | tr '\n' '|')
check "the menu is the tray's menu (got $menu)" \
  "[[ '$menu' == 'entry label=Halvo Zadaz enabled=false|entry separator|entry label=Open Halvo Zadaz enabled=true|entry label=Quit Halvo Zadaz enabled=true|' ]]"

wid=""
wait_for '[[ -n "$(xdotool search --onlyvisible --pid "$app" --name "^Halvo Zadaz\$" 2>/dev/null | head -1)" ]]' 30
wid=$(xdotool search --onlyvisible --pid "$app" --name '^Halvo Zadaz$' 2>/dev/null | head -1)
check "the main window is shown" "[[ -n '$wid' ]]"
xdotool windowminimize "$wid" 2>/dev/null
wait_for "! mapped $wid" 5
echo "click Open Halvo Zadaz" >&4
check "choosing Open Halvo Zadaz brings the minimised main window back" \
  "wait_for \"grep -qx 'clicked Open Halvo Zadaz' '$out'\" 10 && wait_for 'mapped $wid' 10"

echo "click Quit Halvo Zadaz" >&4
code=timeout
if wait_for "! kill -0 $app 2>/dev/null" 20; then wait "$app"; code=$?; fi
check "choosing Quit Halvo Zadaz exits with 0 (got $code)" "[[ '$code' == 0 ]]"
check "the exit stopped the backend" "grep -qF 'reason=app-exit' '$err'"
[[ "$code" != timeout ]] && app=""
if [[ $failed -gt 0 ]]; then
  echo "--- app.err"; grep -v '^\[Backend' "$err" | tail -n 30
  echo "--- watcher"; cat "$out" "$work/watcher.err"
fi
finish

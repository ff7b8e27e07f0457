#!/usr/bin/env bash
# Runs inside dbus-run-session with DISPLAY set: the real halvo-phone shows the interface from
# its embedded assets, and the in-program checks of tests/e2e/ui-checks.js (the served policy,
# the framework commands' permissions by window, the address check of opening, a sub-frame's
# call) report through the bridge.
#   desktop_interface_e2e.sh BUILD_DIR WORK_DIR
set -uo pipefail
build=$1
work=$2/interface
mkdir -p "$work"
root=$(cd "$(dirname "$0")/../.." && pwd)
app_bin="$build/src/halvo-phone"
backend_bin="$build/backend/main/main"
[[ -x "$backend_bin" ]] || backend_bin="$build/src/desktop_backend_standin"
passed=0
failed=0
source "$root/tests/e2e/e2e_lib.sh"

# The desktop's opener, recorded instead of run.
mkdir -p "$work/bin"
cat >"$work/bin/xdg-open" <<SH
#!/bin/sh
echo "\$1" >>"$work/opened"
SH
chmod +x "$work/bin/xdg-open"

home="$work/home"
mkdir -p "$home"
port=$(free_port)
err="$work/app.err"
PATH="$work/bin:$PATH" HOME="$home" XDG_DATA_HOME="" HALVO_PHONE_RESOURCE_DIR="$work/none" \
  HALVO_PHONE_BACKEND_BIN="$backend_bin" HALVO_PHONE_BACKEND_PORT="$port" \
  HALVO_PHONE_TEST_INTERVALS="kill_grace=500" \
  HALVO_PHONE_TEST_PAGE_SCRIPTS="$root/tests/e2e/ui-checks.js" \
  "$app_bin" >"$work/app.out" 2>"$err" &
app=$!

mark() { grep -aF "[HalvoPhone] interface mark $1 " "$err" | head -1; }
check "the start screen reports its first paint" "wait_for '[[ -n \"\$(mark first-paint)\" ]]' 60"
check "the in-program checks ran to their end" "wait_for '[[ -n \"\$(mark check:done:ok)\" ]]' 60"
for name in inline-script-blocked other-port-refused dialog-save-refused global-shortcut-refused \
    event-listen-allowed open-file-refused open-https open-mailto subframe-refused \
    route-reload-serves-entry quick-chat-listen-refused quick-chat-program-command; do
  line=$(grep -aoE "interface mark check:$name:[^ ]*( [^(]*)?" "$err" | head -1)
  check "in the program: $name ${line#*check:$name:}" "[[ '$line' == *check:$name:ok* ]]"
done
check "the desktop's opener got the web and mail addresses, not the file" \
  "[[ \$(cat '$work/opened' 2>/dev/null | tr '\n' ' ') == 'https://example.test/x mailto:someone@example.test ' ]]"

wid=""
wait_for "[[ -n \"\$(xdotool search --onlyvisible --pid $app 2>/dev/null | head -1)\" ]]" 30 &&
  wid=$(xdotool search --onlyvisible --pid "$app" 2>/dev/null | head -1)
sleep 1  # the logo fades in over half a second
import -window "$wid" "$work/interface.png" 2>/dev/null
cp "$work/interface.png" "$build/desktop-interface.png" 2>/dev/null
geometry=$(xdotool getwindowgeometry "$wid" 2>/dev/null | sed -n 's/.*Geometry: \([0-9]*x[0-9]*\).*/\1/p')
w=${geometry%x*}
h=${geometry#*x}
check "the start screen is drawn in the dark theme's background" \
  "[[ \$(pixel_at $wid 10 $((${h:-900} - 10))) == 090909 ]]"
centre=$(pixel_at "$wid" $((${w:-1400} / 2 - 30)) $((${h:-900} / 2 - 30)))
check "the logo is in the middle (pixel $centre)" "[[ '$centre' == 3680EA ]]"

close_app() {
  local i
  for i in 1 2 3 4 5; do
    kill -0 "$app" 2>/dev/null || return 0
    xdotool windowactivate "$wid" 2>/dev/null
    xdotool key alt+F4 2>/dev/null
    wait_for "! kill -0 $app 2>/dev/null" 3 && return 0
  done
  kill "$app" 2>/dev/null
}
close_app
wait "$app" 2>/dev/null
if [[ $failed -gt 0 ]]; then echo "--- app.err"; grep -av '^\[Backend' "$err" | tail -n 40; fi
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]

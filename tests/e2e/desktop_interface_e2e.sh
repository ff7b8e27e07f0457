#!/usr/bin/env bash
# Runs inside dbus-run-session with DISPLAY set: the real halvo-phone shows the interface from
# its embedded assets, and the in-program checks of tests/e2e/ui-checks.js (the served policy,
# the framework commands' permissions by window, the address check of opening, a sub-frame's
# call) report through the bridge. A second run signs in against the fake cloud through the
# system browser's part and a halvo-phone:// callback handed over by a later launch, then opens
# a past call's PDF document, and its backend puts a page on the canvas, whose script finds the
# page, its storage and the bridge out of its reach (tests/e2e/canvas-checks.js).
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

# launch NAME PAGE_SCRIPT [VAR=value...]: starts the program with a home and backend data of its
# own (the development backend keeps its data where it is told, else beside its executable);
# its output goes to $work/NAME.out and .err.
launch() {
  local name=$1 script=$2
  shift 2
  mkdir -p "$work/$name-home"
  env "$@" PATH="$work/bin:$PATH" HOME="$work/$name-home" XDG_DATA_HOME="" \
    HALVO_PHONE_RESOURCE_DIR="$work/none" HALVO_PHONE_DATA_PATH="$work/$name-data" \
    HALVO_PHONE_BACKEND_BIN="$backend_bin" HALVO_PHONE_BACKEND_PORT="$(free_port)" \
    HALVO_PHONE_TEST_INTERVALS="kill_grace=500" HALVO_PHONE_TEST_PAGE_SCRIPTS="$script" \
    "$app_bin" >"$work/$name.out" 2>"$work/$name.err" &
  app=$!
}
err="$work/app.err"
launch app "$root/tests/e2e/ui-checks.js"

mark() { grep -aF "[HalvoPhone] interface mark $1 " "$err" | head -1; }
check "the start screen reports its first paint" "wait_for '[[ -n \"\$(mark first-paint)\" ]]' 60"
# The main window's page is requested first; the other windows and the backend come once its
# start screen is painted.
line_of() { grep -anF "[HalvoPhone] $1" "$err" | head -1 | cut -d: -f1; }
check "the rest of the start waits for the start screen's paint" \
  "wait_for \"grep -qF 'Backend process started' '$err'\" 60 && \
   [[ \$(line_of 'start: page main requested') -lt \$(line_of 'interface mark first-paint') && \
     \$(line_of 'interface mark first-paint') -lt \$(line_of 'start: window quick-chat created') && \
     \$(line_of 'start: window quick-chat created') -lt \$(line_of 'Backend process started') ]]"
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
sleep 1  # the card is drawn once the backend answered
import -window "$wid" "$work/interface.png" 2>/dev/null
cp "$work/interface.png" "$build/desktop-interface.png" 2>/dev/null
geometry=$(xdotool getwindowgeometry "$wid" 2>/dev/null | sed -n 's/.*Geometry: \([0-9]*x[0-9]*\).*/\1/p')
w=${geometry%x*}
h=${geometry#*x}
check "the start screen is drawn in the dark theme's background" \
  "wait_for '[[ \$(pixel_at $wid 10 $((${h:-900} - 10))) == 090909 ]]' 20"
# Without a cloud account the page ends on the sign-in card, its logo above the middle.
logo_at="pixel_at $wid $((${w:-1400} / 2 - 18)) $((${h:-900} / 2 - 30))"
wait_for "[[ \$($logo_at) == 3680EA ]]" 20
centre=$($logo_at)
check "the sign-in card's logo is in the middle (pixel $centre)" "[[ '$centre' == 3680EA ]]"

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

# ------------------------------------------------------------------------------------------
# Signing in against the fake cloud: the page presses the sign-in button, the desktop's opener
# gets the account service's address, the "browser" (curl) follows it, and the callback comes
# back as a halvo-phone:// address handed over by a second launch of the program.
cloud_dir="$root/tests/fakes/cloud"
cloud_pid=""
if [[ ! -d "$cloud_dir/node_modules" ]]; then
  (cd "$cloud_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null 2>&1)
fi
(cd "$cloud_dir" && exec node --import tsx src/main.ts --port 0 >"$work/cloud.out" 2>"$work/cloud.err") &
cloud_pid=$!
wait_for "grep -q FAKE_CLOUD_PORT= '$work/cloud.out'" 30
cloud_port=$(sed -n 's/^FAKE_CLOUD_PORT=//p' "$work/cloud.out" | head -1)
check "the fake cloud runs (port ${cloud_port:-none})" "[[ -n '$cloud_port' ]]"
cloud_env=()
if [[ -n "$cloud_port" ]]; then
  while IFS= read -r kv; do cloud_env+=("$kv"); done < <(curl -s "http://127.0.0.1:$cloud_port/__admin/config" |
    node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{for(const[k,v]of Object.entries(JSON.parse(s).env))console.log(`${k}=${v}`)})')
fi
: >"$work/opened"
serr="$work/signin.err"
# A finished call whose agent has a PDF: once signed in, the page opens its Documents tab.
seeded=$(cd "$cloud_dir" && node --import tsx "$root/tests/e2e/docs-seed.mts" "$cloud_port" 2>&1)
check "the fake cloud holds a past call with a PDF document" "[[ '$seeded' == seeded ]]"
launch signin "$root/tests/e2e/sign-in-probe.js:$root/tests/e2e/canvas-checks.js" "${cloud_env[@]}" \
  "HALVO_PHONE_EXTRA_PAGE_ORIGINS=http://127.0.0.1:$cloud_port ws://127.0.0.1:$cloud_port"
smark() { grep -aF "[HalvoPhone] interface mark $1 " "$serr" | head -1; }
check "the sign-in screen shows and its button is pressed" "wait_for '[[ -n \"\$(smark signin:screen)\" ]]' 90"
check "the desktop's opener got the account service's address" \
  "wait_for \"grep -q '^http://127.0.0.1:$cloud_port/oauth-vexo?' '$work/opened'\" 20"
authorize=$(grep -m1 "^http://127.0.0.1:$cloud_port/oauth-vexo?" "$work/opened")
location=$(curl -s -o /dev/null -w '%{redirect_url}' "$authorize")
check "the account service answers with the code" "[[ '$location' == *code=* ]]"
callback="halvo-phone://auth/callback?${location#*\?}"
HOME="$work/signin-home" XDG_DATA_HOME="" timeout 20 "$app_bin" "$callback" >"$work/signin-second.out" 2>"$work/signin-second.err"
code=$?
check "the second launch hands the callback over and ends with 0 (got $code)" "[[ '$code' == 0 ]]"
check "the page signs in and shows the side bar" "wait_for '[[ -n \"\$(smark signin:signed-in)\" ]]' 60"
check "the past call's PDF document is drawn by the viewer, its worker served by the program" \
  "wait_for '[[ -n \"\$(smark docs:rendered:9)\" ]]' 60"
for name in canvas-isolated canvas-page-inline-blocked; do
  wait_for "grep -aqE 'interface mark check:$name:' '$serr'" 60
  line=$(grep -aoE "interface mark check:$name:[^ ]*( [^(]*)?" "$serr" | head -1)
  # Without a report, how far the checks came.
  [[ -n "$line" ]] || line="no report, last step: $(grep -aoE 'interface mark canvas:step:[a-z-]+' "$serr" | tail -1 | sed 's/.*step://')"
  check "in the program: $name ${line#*check:$name:}" "[[ '$line' == *check:$name:ok* ]]"
done
check "the canvas host says the canvas is painted" "wait_for \"grep -aqE 'interface mark canvas:shown:[0-9]+:[0-9]+ ' '$serr'\" 30"
swid=$(xdotool search --onlyvisible --pid "$app" 2>/dev/null | head -1)
if [[ -n "$swid" ]]; then
  sleep 1
  import -window "$swid" "$build/desktop-signed-in.png" 2>/dev/null
  # The canvas's own background in the middle of the panel's place.
  shown=$(grep -aoE 'interface mark canvas:shown:[0-9]+:[0-9]+' "$serr" | head -1)
  left=$(cut -d: -f3 <<<"$shown")
  width=$(cut -d: -f4 <<<"$shown")
  sheight=$(xdotool getwindowgeometry "$swid" 2>/dev/null | sed -n 's/.*Geometry: [0-9]*x\([0-9]*\).*/\1/p')
  at_panel="pixel_at $swid $((${left:-0} + ${width:-0} / 2)) $((${sheight:-800} / 2))"
  wait_for "[[ \$($at_panel) == 12AB34 ]]" 20
  colour=$($at_panel)
  check "the canvas is painted at the panel's place (pixel $colour)" "[[ '$colour' == 12AB34 ]]"
fi
wid=$swid
close_app
wait "$app" 2>/dev/null
kill "$cloud_pid" 2>/dev/null
wait "$cloud_pid" 2>/dev/null
if [[ $failed -gt 0 ]]; then echo "--- signin.err"; grep -av '^\[Backend' "$serr" | tail -n 40; fi
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]

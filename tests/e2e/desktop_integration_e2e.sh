#!/usr/bin/env bash
# Runs inside dbus-run-session with DISPLAY set (a window manager running): the global
# shortcuts, the single-instance hand-over of sign-in callbacks and the tray, on the real
# halvo-phone with a tray host, driven by xdotool.
#   desktop_integration_e2e.sh BUILD_DIR WORK_DIR
set -uo pipefail
build=$1
work=$2/integration
mkdir -p "$work"
app_bin="$build/src/halvo-phone"
backend_bin="$build/src/desktop_backend_standin"
passed=0
failed=0
tray_pid=""
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tests/e2e/e2e_lib.sh"
finish() {
  [[ -n "$tray_pid" ]] && kill "$tray_pid" 2>/dev/null && wait "$tray_pid" 2>/dev/null
  echo "$passed passed, $failed failed"
  [[ $failed -eq 0 ]]
  exit
}

mapped() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
window_named() {  # pid, exact title -> window id (mapped or not)
  xdotool search --all --pid "$1" --name "^$2\$" 2>/dev/null | head -1
}
# The main window and the tray icon both carry the program's name; the icon is the small one.
named_by_size() {  # pid, big|small -> the visible window of that size named "Halvo Zadaz"
  local w width
  for w in $(xdotool search --all --onlyvisible --pid "$1" --name '^Halvo Zadaz$' 2>/dev/null); do
    width=$(xdotool getwindowgeometry "$w" 2>/dev/null | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
    [[ -z "$width" ]] && continue
    if [[ $2 == big && $width -gt 200 ]] || [[ $2 == small && $width -le 200 ]]; then
      echo "$w"
      return
    fi
  done
}
count_of() { grep -caF -- "$2" "$1"; }

if ! command -v trayer >/dev/null; then
  bad "trayer (the tray host) is installed"
  finish
fi
trayer --edge top --align right --widthtype pixel --width 120 --height 32 --SetDockType true \
  >"$work/trayer.log" 2>&1 &
tray_pid=$!

home="$work/home"
mkdir -p "$home"
app_data="$home/.local/share/com.halvo.phone"
port=$(free_port)
start_app() {  # log name, arguments...
  local name=$1
  shift
  HOME="$home" XDG_DATA_HOME="" HALVO_PHONE_RESOURCE_DIR="$work/none" \
    HALVO_PHONE_BACKEND_BIN="$backend_bin" HALVO_PHONE_BACKEND_PORT="$port" \
    HALVO_PHONE_TEST_PAGE_SCRIPTS="$root/tests/e2e/shell-probe.js" \
    HALVO_PHONE_TEST_INTERVALS="kill_grace=500" \
    "$app_bin" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  app=$!
  wait_for "grep -q 'Backend ready on port $port' '$work/$name.err'" 60
  wid=""
  wait_for '[[ -n "$(named_by_size "$app" big)" ]]' 30
  wid=$(named_by_size "$app" big)
  quick=$(window_named "$app" "Halvo Zadaz Quick Chat")
  icon=""
  wait_for '[[ -n "$(named_by_size "$app" small)" ]]' 20
  icon=$(named_by_size "$app" small)
}
instances() {  # prints how many copies of the program run with this test's HOME (other suites
  # may run the same binary at the same time, each with a HOME of its own)
  local pid n=0
  for pid in $(pgrep -f "^$app_bin"); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "HOME=$home" && n=$((n + 1))
  done
  echo "$n"
}
second_launch() {  # arguments...: runs a later launch, prints its exit code
  local code
  HOME="$home" XDG_DATA_HOME="" timeout 20 "$app_bin" "$@" >"$work/second.out" 2>"$work/second.err"
  code=$?
  echo "$code"
}
tray_menu_item() {  # N: opens the icon's menu and activates its N-th entry from the end
  xdotool mousemove --window "$icon" 4 4 click 3
  sleep 1
  xdotool key End
  for ((k = 1; k < $1; k++)); do xdotool key Up; done
  xdotool key Return
}

# ------------------------------------------------------------------------------------------
# 1. Start-up registers the three shortcuts; the quick-chat one toggles the bar.
start_app app1
err="$work/app1.err"
check "the main window is shown" "[[ -n '$wid' ]]"
check "the three shortcuts are registered" "grep -qF '[HalvoPhone] Global shortcut registered: CmdOrCtrl+Shift+KeyJ' '$err' && \
  grep -qF '[HalvoPhone] Dictation shortcut registered: CmdOrCtrl+Shift+KeyM' '$err' && \
  grep -qF '[HalvoPhone] Docs-search shortcut registered: CommandOrControl+Alt+Space' '$err'"
check "the tray icon is in the tray host" "[[ -n '$icon' ]]"
check "the quick-chat bar is hidden at start" "[[ -n '$quick' ]] && ! mapped '$quick'"
xdotool key ctrl+shift+j
check "the quick-chat shortcut shows the bar" "wait_for 'mapped $quick' 10"
check "the bar has the focus" "wait_for '[[ \$(xdotool getwindowfocus 2>/dev/null) == $quick ]]' 5"
xdotool key ctrl+shift+j
check "pressed again it hides the bar" "wait_for '! mapped $quick' 10"

# ------------------------------------------------------------------------------------------
# 2. A later launch hands its callback address over and ends.
callback='halvo-phone://auth/callback?e2e=ok'
code=$(second_launch "$callback")
check "the later launch ends with 0 (got $code)" "[[ '$code' == 0 ]]"
check "the running instance took its arguments" \
  "wait_for \"grep -qF '[HalvoPhone][deeplink] single-instance fired with 2 args' '$err'\" 10"
check "it emitted the callback (${#callback} bytes)" \
  "grep -qF '[HalvoPhone][deeplink] emitting deep-link-auth-callback (${#callback} bytes)' '$err'"
width=$(xdotool getwindowgeometry "$wid" 2>/dev/null | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
check "the main window's page received the address unchanged" \
  "wait_for '[[ \$(pixel_at $wid $((${width:-1400} - 4)) 4) == 7C3AED ]]' 15"
check "only one instance runs" "[[ \$(instances) -eq 1 ]]"

novalid="[HalvoPhone][deeplink] no valid halvo-phone://auth/callback found in args"
before=$(count_of "$err" "$novalid")
long="halvo-phone://auth/callback?e2e=$(head -c 8200 /dev/zero | tr '\0' a)"
code=$(second_launch 'halvo-phone://AUTH/callback?e2e=host' 'halvo-phone://auth/callback/?e2e=path' \
  'https://auth/callback?e2e=scheme' 'halvo-phone://user@auth/callback?e2e=user' \
  'halvo-phone:auth/callback' "$long")
check "a later launch with bad addresses ends with 0 (got $code)" "[[ '$code' == 0 ]]"
check "wrong host, path, scheme, user and size are ignored with the line" \
  "wait_for '[[ \$(count_of $err \"$novalid\") -eq $((before + 1)) ]]' 10"
check "the arguments were counted" "grep -qF 'single-instance fired with 7 args' '$err'"
check "a long argument is logged by its first 120 bytes" \
  "grep -qxF '[HalvoPhone][deeplink]   arg[6]=${long:0:120}' '$err'"
sleep 1
check "the page saw no other address" "[[ \$(pixel_at $wid $((${width:-1400} - 4)) 4) == 7C3AED ]]"

# `make run`'s script installs the desktop entry for the scheme and hands its address over too.
xdg="$work/xdg"
before=$(count_of "$err" "single-instance fired with 2 args")
XDG_DATA_HOME="$xdg/data" XDG_CONFIG_HOME="$xdg/config" HOME="$home" \
  timeout 20 "$root/scripts/run-dev" "$build" "$callback" >"$work/run-dev.out" 2>&1
code=$?
check "run-dev's later launch ends with 0 (got $code)" "[[ '$code' == 0 ]]"
check "run-dev's launch was handed over" \
  "wait_for '[[ \$(count_of $err \"single-instance fired with 2 args\") -eq $((before + 1)) ]]' 10"
entry="$xdg/data/applications/halvo-phone.desktop"
check "run-dev installed the desktop entry for the scheme" \
  "grep -qx 'MimeType=x-scheme-handler/halvo-phone;' '$entry' && grep -q '^Exec=.*run-dev.* %u$' '$entry'"
if command -v xdg-mime >/dev/null; then
  check "the entry is the scheme's default handler" "[[ \$(XDG_DATA_HOME='$xdg/data' \
    XDG_CONFIG_HOME='$xdg/config' xdg-mime query default x-scheme-handler/halvo-phone) == halvo-phone.desktop ]]"
fi
# The port of BACKEND_PORT reaches the program (a stand-in that says what it was given).
stub="$work/stub-build"
mkdir -p "$stub/src"
printf '#!/bin/sh\necho "port=$HALVO_PHONE_BACKEND_PORT"\n' >"$stub/src/halvo-phone"
chmod +x "$stub/src/halvo-phone"
given=$(XDG_DATA_HOME="$work/xdg-port" HOME="$home" BACKEND_PORT=18999 timeout 20 "$root/scripts/run-dev" "$stub" 2>/dev/null)
check "run-dev starts the program on BACKEND_PORT (got $given)" "[[ '$given' == port=18999 ]]"

# ------------------------------------------------------------------------------------------
# 3. The tray: a left click brings the minimised main window back.
xdotool windowminimize "$wid" 2>/dev/null
wait_for "! mapped $wid" 5
check "the main window was minimised" "! mapped $wid"
xdotool mousemove --window "$icon" 4 4 click 1
check "a left click on the tray icon brings the main window back" "wait_for 'mapped $wid' 10"

# ------------------------------------------------------------------------------------------
# 4. A changed shortcut: set through the page, saved, active, and kept across a restart.
xdotool windowactivate --sync "$wid" 2>/dev/null
sleep 0.5
xdotool key ctrl+a
xdotool type --delay 30 'Alt+KeyK'
xdotool key Return
check "the new shortcut is saved in its file" \
  "wait_for '[[ \$(cat \"$app_data/shortcut.json\" 2>/dev/null) == \"{\\\"accelerator\\\":\\\"Alt+KeyK\\\"}\" ]]' 10"
xdotool key alt+k
check "the new shortcut shows the bar" "wait_for 'mapped $quick' 10"
xdotool key alt+k
check "and hides it" "wait_for '! mapped $quick' 10"
xdotool key ctrl+shift+j
sleep 1
check "the old shortcut does nothing any more" "! mapped $quick"

# The tray's quit item ends the program with 0.
tray_menu_item 1
code=timeout
if wait_for "! kill -0 $app 2>/dev/null" 20; then wait "$app"; code=$?; fi
check "the tray's quit item exits with 0 (got $code)" "[[ '$code' == 0 ]]"
check "the exit stopped the backend" "grep -qF 'reason=app-exit' '$err'"
[[ "$code" == timeout ]] && kill -KILL "$app" 2>/dev/null

# The restart is a launch with a callback address: it reaches the page once that has loaded.
start_app app2 "$callback"
check "after a restart the saved shortcut is registered" \
  "grep -qF '[HalvoPhone] Global shortcut registered: Alt+KeyK' '$work/app2.err'"
check "a first launch's callback address reaches the page" \
  "wait_for '[[ \$(pixel_at $wid $((${width:-1400} - 4)) 4) == 7C3AED ]]' 20"
check "the deep link was logged with its length" \
  "grep -qF '[HalvoPhone][deeplink] emitting deep-link-auth-callback from a deep link (${#callback} bytes)' '$work/app2.err'"
xdotool key alt+k
check "and it shows the bar" "wait_for 'mapped $quick' 10"
xdotool key alt+k
wait_for "! mapped $quick" 10
tray_menu_item 1
code=timeout
if wait_for "! kill -0 $app 2>/dev/null" 20; then wait "$app"; code=$?; fi
check "the restarted program quits from the tray with 0 (got $code)" "[[ '$code' == 0 ]]"
[[ "$code" == timeout ]] && kill -KILL "$app" 2>/dev/null
if [[ $failed -gt 0 ]]; then
  echo "--- app1.err"; grep -v '^\[Backend' "$work/app1.err" | tail -n 40
fi
finish

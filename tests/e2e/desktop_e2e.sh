#!/usr/bin/env bash
# Runs inside dbus-run-session with DISPLAY set: drives the real halvo-phone and its backend.
#   desktop_e2e.sh BUILD_DIR WORK_DIR
set -uo pipefail
build=$1
work=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
app_bin="$build/src/halvo-phone"
backend_bin="$build/backend/main/main"
# HALVO_DESKTOP_BACKEND=standin runs the suite against the stand-in even when a backend is built.
if [[ ! -x "$backend_bin" || "${HALVO_DESKTOP_BACKEND:-}" == standin ]]; then
  backend_bin="$build/src/desktop_backend_standin"
  echo "desktop: using the stand-in backend"
else
  echo "desktop: using the backend $backend_bin"
fi
passed=0
failed=0
run_id="e2e-$$-$RANDOM"
export HALVO_E2E_RUN="$run_id"   # every process of this run carries it
source "$root/tests/e2e/e2e_lib.sh"

main_window() {  # pid -> id of its visible window
  xdotool search --onlyvisible --pid "$1" 2>/dev/null | head -1
}

backend_pid_from_log() {  # the last "Backend started (PID: N)" or respawn line
  grep -aoE '(Backend started \(PID: |backend respawned \(PID: |Backend process started \(PID: )[0-9]+' "$1" |
    tail -1 | grep -oE '[0-9]+$'
}

token_of() { tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | sed -n 's/^HALVO_PHONE_BACKEND_TOKEN=//p'; }

status_of() {  # url-path [token]: the HTTP status of a GET on the backend port $port_now
  local fd line
  exec {fd}<>"/dev/tcp/127.0.0.1/$port_now" || { echo 000; return; }
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n%bConnection: close\r\n\r\n' "$1" "$port_now" \
    "${2:+X-Halvo-Zadaz-Token: $2\r\n}" >&"$fd"
  IFS=' ' read -r _ line _ <&"$fd"
  exec {fd}>&-
  echo "${line:-000}"
}

in_order() {  # file, lines... : each line appears after the previous one
  local file=$1 at=0 line n
  shift
  for line in "$@"; do
    n=$(grep -anF -- "$line" "$file" | awk -F: -v at="$at" '$1 > at {print $1; exit}')
    if [[ -z "$n" ]]; then echo "  missing after line $at: $line"; return 1; fi
    at=$n
  done
}

leftovers() {  # processes of this run still alive, other than the scripts and the bus
  local f pid comm
  for f in $(grep -lxz "HALVO_E2E_RUN=$run_id" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${f#/proc/}
    pid=${pid%/environ}
    comm=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
    [[ "$comm" == dbus-daemon || "$comm" == bash || "$comm" == sleep || "$comm" == grep ]] && continue
    echo "$pid:$comm"
  done
}

web_children() {  # pid -> the web engine's processes among its children
  ps -o pid=,comm= --ppid "$1" 2>/dev/null | awk '$2 ~ /^WebKit/ {print $1}' | tr '\n' ' '
}

all_gone() {  # pids...: none exists, not even as a defunct process
  local p
  for p in "$@"; do [[ ! -e /proc/$p ]] || return 1; done
}

close_window() {  # pid wid: asks the window manager to close the window until the program ends
  local i
  for i in 1 2 3 4 5 6 7 8 9 10; do
    kill -0 "$1" 2>/dev/null || return 0
    xdotool windowactivate "$2" 2>/dev/null
    sleep 0.5
    xdotool key alt+F4 2>/dev/null
    wait_for "! kill -0 $1 2>/dev/null" 3 && return 0
  done
  return 1
}

# ------------------------------------------------------------------------------------------
# 1. Packaged road: start-up, readiness, token, the page, the watchdog, the exit.
res="$work/res"
home="$work/home"
mkdir -p "$res/backend-bundle/main" "$home"
ln -s "$backend_bin" "$res/backend-bundle/main/main"
printf 'HALVO_CLIENT_ID=e2e-client\nOPENAI_MODEL=gpt\n' >"$res/.env.electron"
port=$(free_port)
port_now=$port
app_err="$work/app.err"
app_data="$home/.local/share/com.halvo.phone"

HOME="$home" XDG_DATA_HOME="" HALVO_PHONE_RESOURCE_DIR="$res" HALVO_PHONE_BACKEND_PORT="$port" \
  HALVO_PHONE_TEST_PAGE_SCRIPTS="$root/tests/e2e/shell-probe.js" \
  HALVO_PHONE_TEST_INTERVALS="watchdog_initial_delay=1000,watchdog_period=300,kill_grace=1000" \
  "$app_bin" >"$work/app.out" 2>"$app_err" &
app_pid=$!

check "the backend answers on its port within the readiness wait" \
  "wait_for \"grep -q 'Backend ready on port $port' '$app_err'\" 60"
check "the start-up lines come in order" "in_order '$app_err' \
  '[HalvoPhone] Resource dir: \"$res\"' '[HalvoPhone] App data dir: \"$app_data\"' \
  '[HalvoPhone] Debug assertions: ' 'INFO Found backend binary: ' 'INFO Spawning backend process...' \
  'INFO Backend started (PID: ' 'Backend ready on port $port'"
check "the web engine's start is logged, without a warning of GLib" \
  "grep -q '\[HalvoPhone\] start: web process launched' '$app_err' && ! grep -q 'GLib-GObject-' '$app_err'"
backend1=$(backend_pid_from_log "$app_err")
token1=$(token_of "$backend1")
check "the backend got a 64-hex token" "[[ '$token1' =~ ^[0-9a-f]{64}$ ]]"
check "the backend leads its own process group" "[[ \$(ps -o pgid= -p $backend1 | tr -d ' ') == $backend1 ]]"
check "GET / answers without a token" "[[ \$(status_of /) == 200 ]]"
check "a protected path refuses a missing token" "[[ \$(status_of /settings) == 401 ]]"
check "a protected path takes the given token" \
  "[[ \$(status_of /settings '$token1') != 401 ]]"
check "the user env file was made from the template, private" \
  "[[ -f '$app_data/.env' && \$(stat -c %a '$app_data/.env') == 600 ]] && grep -qx 'HALVO_CLIENT_ID=e2e-client' '$app_data/.env'"
check "the backend's output is copied into the start-up log" \
  "wait_for \"grep -q '^\\[Backend std' '$app_data/backend-startup.log'\" 20"
check "the launch header is in the previous-run log" \
  "grep -qx '=== Halvo Zadaz launch ===' '$app_data/backend-startup.prev.log' && grep -qx 'port=$port' '$app_data/backend-startup.prev.log'"

wid=""
wait_for '[[ -n "$(main_window $app_pid)" ]]' 30 && wid=$(main_window "$app_pid")
check "the main window is shown" "[[ -n '$wid' ]]"
check "without a tray host the log says there is no tray" \
  "grep -qF '[HalvoPhone] No tray: the desktop has no system tray host' '$app_err'"
check "the page shows the backend healthy, read through the bridge" \
  "wait_for '[[ \$(pixel_at $wid 30 60) == 16A34A ]]' 40"
check "no restart is shown before one happens" "[[ \$(pixel_at $wid 4 4) == 16A34A ]]"
import -window "$wid" "$work/main-window.png" 2>/dev/null
cp "$work/main-window.png" "$build/desktop-main-window.png" 2>/dev/null
check "only the main window is visible at start" \
  "[[ \$(xdotool search --onlyvisible --pid $app_pid 2>/dev/null | wc -l) -eq 1 ]]"

# The watchdog: a killed backend is found dead four times, restarted with the same token.
kill -KILL "$backend1"
check "the watchdog restarts the backend" \
  "wait_for \"grep -q 'Watchdog: backend restarted successfully' '$app_err'\" 60"
check "the watchdog's lines come in order" "in_order '$app_err' \
  '[HalvoPhone] Watchdog: backend PID $backend1 killed by signal 9' \
  '[HalvoPhone] Watchdog: health check failed (1/4), rechecking...' \
  '[HalvoPhone] Watchdog: health check failed (2/4), rechecking...' \
  '[HalvoPhone] Watchdog: health check failed (3/4), rechecking...' \
  '[HalvoPhone] Watchdog: backend is dead (failed 4 checks), restarting...' \
  '[HalvoPhone] Watchdog: restarting backend on port $port' \
  '[HalvoPhone] Killing backend (PID: $backend1) reason=watchdog-restart' \
  '[HalvoPhone] Watchdog: backend respawned (PID: ' \
  'Backend ready on port $port' \
  '[HalvoPhone] Watchdog: backend restarted successfully'"
backend2=$(backend_pid_from_log "$app_err")
check "a new backend serves" "[[ '$backend2' != '$backend1' ]] && [[ \$(status_of /) == 200 ]]"
check "the new backend has the same token" "[[ \$(token_of $backend2) == '$token1' ]]"
check "the new backend takes the token" \
  "[[ \$(status_of /settings '$token1') != 401 ]]"
check "the supervisor's lines reach the start-up log" \
  "grep -q '\\[Watchdog\\] Killing backend PID $backend1 reason=watchdog-restart' '$app_data/backend-startup.prev.log'"
check "the page heard backend-restarted" "wait_for '[[ \$(pixel_at $wid 4 4) == 1D4ED8 ]]' 20"
check "the page is healthy again after the restart" \
  "wait_for '[[ \$(pixel_at $wid 30 60) == 16A34A ]]' 20"
import -window "$wid" "$work/after-restart.png" 2>/dev/null
cp "$work/after-restart.png" "$build/desktop-after-restart.png" 2>/dev/null

# Closing the main window ends the program with 0 and the backend's process group.
web=$(web_children "$app_pid")
check "the web engine's processes are the program's children" "[[ -n '$web' ]]"
close_window "$app_pid" "$wid"
code=timeout
if wait_for "! kill -0 $app_pid 2>/dev/null" 30; then wait "$app_pid"; code=$?; fi
check "closing the main window exits with 0 (got $code)" "[[ '$code' == 0 ]]"
check "the web processes ended and were reaped before the exit" "all_gone $web"
check "the backend's process group is gone within 5 s" \
  "wait_for '! kill -0 -- -$backend2 2>/dev/null' 5"
check "the exit stopped the backend for app-exit" \
  "grep -qF '[HalvoPhone] Killing backend (PID: $backend2) reason=app-exit' '$app_err'"
check "nothing of the program is left running" "wait_for '[[ -z \"\$(leftovers)\" ]]' 10"

# ------------------------------------------------------------------------------------------
# 2. Development road: no packaged backend, the build tree's backend through the variable.
home2="$work/home2"
mkdir -p "$home2"
port2=$(free_port)
HOME="$home2" XDG_DATA_HOME="$home2/xdg" HALVO_PHONE_RESOURCE_DIR="$work/none" \
  HALVO_PHONE_BACKEND_BIN="$backend_bin" HALVO_PHONE_BACKEND_PORT="$port2" \
  HALVO_PHONE_TEST_PAGE_SCRIPTS="$root/tests/e2e/shell-probe.js" \
  HALVO_PHONE_TEST_INTERVALS="kill_grace=500" \
  "$app_bin" >"$work/app2.out" 2>"$work/app2.err" &
app2=$!
check "the development backend starts and answers" \
  "wait_for \"grep -q 'Backend ready on port $port2' '$work/app2.err'\" 60"
check "the development road is announced" \
  "grep -q 'Starting dev backend on port $port2 from \"$backend_bin\"' '$work/app2.err'"
check "the app data directory follows XDG_DATA_HOME" \
  "grep -qF 'App data dir: \"$home2/xdg/com.halvo.phone\"' '$work/app2.err'"
dev_backend=$(backend_pid_from_log "$work/app2.err")
wid2=""
wait_for '[[ -n "$(main_window $app2)" ]]' 30 && wid2=$(main_window "$app2")
check "the development run shows the page healthy" \
  "[[ -n '$wid2' ]] && wait_for '[[ \$(pixel_at $wid2 30 60) == 16A34A ]]' 40"
[[ -n "$wid2" ]] && close_window "$app2" "$wid2"
code2=timeout
if wait_for "! kill -0 $app2 2>/dev/null" 30; then wait "$app2"; code2=$?; fi
check "the development run exits with 0 (got $code2)" "[[ '$code2' == 0 ]]"
check "its backend is gone" "wait_for '! kill -0 -- -$dev_backend 2>/dev/null' 5"

left=$(leftovers)
if [[ -n "$left" ]]; then
  bad "left running: $left"
  for p in $left; do kill -KILL "${p%%:*}" 2>/dev/null; done
fi
if [[ $failed -gt 0 ]]; then
  echo "--- app.err"; tail -n 60 "$app_err"
  echo "--- app2.err"; tail -n 30 "$work/app2.err"
fi
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]

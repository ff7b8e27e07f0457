#!/usr/bin/env bash
# Runs inside dbus-run-session with DISPLAY set: `scripts/run-local` (what `make run-local` runs)
# with a fresh HOME reaches the phone console signed in against the seeded fake cloud, without
# writing into that HOME's data folder. The window
# is kept as build/test/desktop-run-local.png.
#   desktop_run_local_e2e.sh BUILD_DIR WORK_DIR
set -uo pipefail
build=$1
work=$2/run-local
mkdir -p "$work"
root=$(cd "$(dirname "$0")/../.." && pwd)
passed=0
failed=0
source "$root/tests/e2e/e2e_lib.sh"

home="$work/home"
mkdir -p "$home"
fake_opener "$work"
port=$(free_port)
env HOME="$home" PATH="$work/bin:$PATH" XDG_DATA_HOME="" XDG_CONFIG_HOME="" \
  HALVO_LOCAL_DIR="$work/local" BACKEND_PORT="$port" HALVO_PHONE_TEST_INTERVALS="kill_grace=500" \
  HALVO_PHONE_TEST_PAGE_SCRIPTS="$root/tests/e2e/console-probe.js" \
  "$root/scripts/run-local" "$build" >"$work/run.out" 2>"$work/run.err" &
runner=$!
out() { cat "$work/run.out" "$work/run.err" 2>/dev/null; }
check "the fake cloud starts seeded and the backend signs in on its own" \
  "wait_for \"grep -qF 'run-local: signed in as tester@example.test' '$work/run.err'\" 120"
# The console's start button shows only to a signed-in user.
check "the program shows the phone console, signed in from the start" \
  "wait_for \"out | grep -aqF '[probe] start-recording at'\" 120"
app=$(pgrep -P "$runner" -x halvo-phone | head -1)
wid=$(xdotool search --onlyvisible --pid "${app:-0}" 2>/dev/null | head -1)
if [[ -n "$wid" ]]; then
  sleep 1  # the console's cards are drawn once their data came
  import -window "$wid" "$work/console.png" 2>/dev/null
  cp "$work/console.png" "$build/desktop-run-local.png" 2>/dev/null
fi
check "a screenshot of the console is kept" "[[ -s '$work/console.png' ]]"
check "the HOME's own data folder is left alone" "[[ ! -e '$home/.local/share/com.halvo.phone' ]]"
[[ -n "$app" ]] && kill -TERM "$app" 2>/dev/null
check "the program's end stops the fake cloud too" "wait_for '! kill -0 $runner 2>/dev/null' 30"
kill "$runner" 2>/dev/null
wait "$runner" 2>/dev/null
if [[ $failed -gt 0 ]]; then echo "--- run.err"; grep -av '^\[Backend' "$work/run.err" | tail -n 30; fi
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]

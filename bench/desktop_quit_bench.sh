#!/usr/bin/env bash
# Quit time of the desktop program with an idle backend: from the main window's close (Alt+F4
# under openbox) until halvo-phone has exited, its backend stopped. Median of RUNS runs.
# Goal: under 1 s.
#   HALVO_BUILD_DIR=build/release bash bench/desktop_quit_bench.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${HALVO_BUILD_DIR:-$root/build/release}
app_bin="$build/src/halvo-phone"
backend_bin="$build/backend/main/main"
[[ -x "$backend_bin" ]] || backend_bin="$build/src/desktop_backend_standin"
runs=${RUNS:-5}
work=$(mktemp -d /tmp/halvo-desktop-quit.XXXXXX)
xvfb_pid=""
wm_pid=""
app_pid=""
cleanup() {
  [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  [[ -n "$wm_pid" ]] && kill "$wm_pid" 2>/dev/null && wait "$wm_pid" 2>/dev/null
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
if [[ ! -x "$app_bin" ]]; then echo "desktop_quit: $app_bin is not built"; exit 1; fi

source "$root/tests/e2e/xvfb.sh"
start_xvfb "$work" || { echo "desktop_quit: Xvfb did not start"; exit 1; }
export NO_AT_BRIDGE=1 GTK_A11Y=none
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
openbox >/dev/null 2>&1 &
wm_pid=$!

times=()
for ((r = 0; r < runs; r++)); do
  port=$((20000 + RANDOM % 20000))
  mkdir -p "$work/home"
  HOME="$work/home" XDG_DATA_HOME="" HALVO_PHONE_RESOURCE_DIR="$work/none" \
    HALVO_PHONE_BACKEND_BIN="$backend_bin" HALVO_PHONE_BACKEND_PORT="$port" \
    "$app_bin" >"$work/app.out" 2>"$work/app.err" &
  app_pid=$!
  for _ in $(seq 600); do grep -q "Backend ready on port $port" "$work/app.err" && break; sleep 0.1; done
  wid=""
  for _ in $(seq 100); do
    wid=$(xdotool search --onlyvisible --pid "$app_pid" --name '^Halvo Zadaz$' 2>/dev/null | head -1)
    [[ -n "$wid" ]] && break
    sleep 0.1
  done
  [[ -n "$wid" ]] || { echo "desktop_quit: no main window"; tail -20 "$work/app.err"; exit 1; }
  sleep 2  # idle
  xdotool windowactivate --sync "$wid" >/dev/null 2>&1
  t0=$(date +%s%N)
  xdotool key alt+F4
  wait "$app_pid"
  t1=$(date +%s%N)
  app_pid=""
  times+=($(((t1 - t0) / 1000000)))
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
printf 'desktop quit with an idle backend: median %d ms of %d runs (%s ms; goal < 1000 ms)\n' \
  "$median" "$runs" "${times[*]}"

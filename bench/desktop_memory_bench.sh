#!/usr/bin/env bash
# Resident memory of the desktop program when idle with its four windows: the proportional
# set size (PSS, from /proc/<pid>/smaps_rollup) of halvo-phone and every process under it
# (the web engine's processes and the backend). Goal: under 300 MB in all.
#   HALVO_BUILD_DIR=build/release bash bench/desktop_memory_bench.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${HALVO_BUILD_DIR:-$root/build/release}" && pwd) || exit 1
app_bin="$build/src/halvo-phone"
backend_bin="$build/backend/main/main"
[[ -x "$backend_bin" ]] || backend_bin="$build/src/desktop_backend_standin"
idle_seconds=${IDLE_SECONDS:-15}
work=$(mktemp -d /tmp/halvo-desktop-mem.XXXXXX)
xvfb_pid=""
app_pid=""
# The program runs as the leader of a session of its own, so that the session bus and the
# accessibility buses it activates are found and stopped with it.
in_session() { awk -v s="$1" '{ if ($6 == s) print $1 }' /proc/[0-9]*/stat 2>/dev/null; }
cleanup() {
  if [[ -n "$app_pid" ]]; then
    in_session "$app_pid" | xargs -r kill 2>/dev/null
    for _ in $(seq 50); do [[ -z "$(in_session "$app_pid")" ]] && break; sleep 0.1; done
    in_session "$app_pid" | xargs -r kill -9 2>/dev/null
    wait "$app_pid" 2>/dev/null
  fi
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
if [[ ! -x "$app_bin" ]]; then echo "desktop_memory: $app_bin is not built"; exit 1; fi
if [[ ! -x "$backend_bin" ]]; then echo "desktop_memory: no backend built in $build"; exit 1; fi

source "$root/tests/e2e/xvfb.sh"
start_xvfb "$work" || { echo "desktop_memory: Xvfb did not start"; exit 1; }
export NO_AT_BRIDGE=1 GTK_A11Y=none

port=$((20000 + RANDOM % 20000))
mkdir -p "$work/home"
# dbus-run-session exec's nothing of ours itself: the program is its child.
HOME="$work/home" XDG_DATA_HOME="" HALVO_PHONE_RESOURCE_DIR="$work/none" \
  HALVO_PHONE_BACKEND_BIN="$backend_bin" HALVO_PHONE_BACKEND_PORT="$port" \
  setsid dbus-run-session -- "$app_bin" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
for _ in $(seq 600); do grep -q "Backend ready on port $port" "$work/app.err" && break; sleep 0.1; done
if ! grep -q "Backend ready on port $port" "$work/app.err"; then
  echo "desktop_memory: the backend did not come up"; tail -20 "$work/app.err"; exit 1
fi
sleep "$idle_seconds"
if ! kill -0 "$app_pid" 2>/dev/null; then echo "desktop_memory: the program ended early"; tail -20 "$work/app.err"; exit 1; fi

# The figure counts only with the interface drawn: the main window's page reported its first
# paint.
if ! grep -q 'interface mark first-paint (window main)' "$work/app.err"; then
  echo "desktop_memory: the main window's interface did not report its first paint"; exit 1
fi

children_of() { awk -v p="$1" '{ if ($4 == p) print $1 }' /proc/[0-9]*/stat 2>/dev/null; }
tree_of() {
  local p=$1 c
  echo "$p"
  for c in $(children_of "$p"); do tree_of "$c"; done
}
total=0
printf '%-8s %-24s %10s\n' PID PROCESS PSS_KB
for p in $(tree_of "$app_pid"); do
  comm=$(cat "/proc/$p/comm" 2>/dev/null) || continue
  [[ "$comm" == dbus-run-sessio* || "$comm" == dbus-daemon ]] && continue
  pss=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null)
  [[ -n "$pss" ]] || continue
  printf '%-8s %-24s %10s\n' "$p" "$comm" "$pss"
  total=$((total + pss))
done
web=$(for p in $(tree_of "$app_pid"); do cat "/proc/$p/comm" 2>/dev/null; done | grep -c '^WebKitWebProces')
printf 'desktop idle PSS, program + web engine + backend: %d MB (goal < 300 MB); web processes: %d\n' \
  $((total / 1024)) "$web"

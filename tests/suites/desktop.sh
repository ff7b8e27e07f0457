#!/usr/bin/env bash
# The desktop program under a real X server (Xvfb, with a window manager) and a D-Bus session
# bus: start-up with the backend, the page reading the backend's health through the bridge,
# the watchdog's restart, the exit, and the global shortcuts, the single-instance hand-over and
# the tray (with an XEmbed tray host, and with a StatusNotifier one), and the program installed
# into a prefix as a packaged program, and `make run-local`. Starts and stops
# everything it needs.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${HALVO_BUILD_DIR:-$root/build/test}
work=$(mktemp -d /tmp/halvo-desktop-e2e.XXXXXX)
xvfb_pid=""
wm_pid=""

cleanup() {
  [[ -n "$wm_pid" ]] && kill "$wm_pid" 2>/dev/null
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null
  [[ -n "$wm_pid" ]] && wait "$wm_pid" 2>/dev/null
  [[ -n "$xvfb_pid" ]] && wait "$xvfb_pid" 2>/dev/null
  if [[ "${KEEP_E2E:-0}" != 1 ]]; then rm -rf "$work"; fi
}
trap cleanup EXIT

if [[ ! -x "$build/src/halvo-phone" ]]; then
  echo "desktop: $build/src/halvo-phone is not built"
  echo "0 passed, 1 failed"
  exit 1
fi

source "$root/tests/e2e/xvfb.sh"
if ! start_xvfb "$work" "$work/xvfb.log"; then
  echo "desktop: Xvfb did not start"; cat "$work/xvfb.log"
  echo "0 passed, 1 failed"
  exit 1
fi
openbox >"$work/openbox.log" 2>&1 &
wm_pid=$!

export NO_AT_BRIDGE=1 GTK_A11Y=none
total_passed=0
total_failed=0
run_part() {  # name, command...: runs one part on a session bus of its own and adds its counts
  local name=$1 log="$work/$1.log" line p f
  shift
  echo "--- $name"
  dbus-run-session -- "$@" 2>"$work/$name.err" | tee "$log"
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$log" | tail -1)
  if [[ -z "$line" ]]; then
    echo "desktop: $name ended without a count"; tail -20 "$work/$name.err"
    total_failed=$((total_failed + 1))
    return
  fi
  p=${line%% passed*}
  f=${line#*passed, }
  f=${f%% failed*}
  total_passed=$((total_passed + p))
  total_failed=$((total_failed + f))
  [[ "$f" -gt 0 ]] && tail -40 "$work/$name.err"
}

if [[ -x "$build/src/framework/framework_display_test" ]]; then
  run_part bridge timeout 120 "$build/src/framework/framework_display_test"
else
  echo "desktop: framework_display_test is not built"
  total_failed=$((total_failed + 1))
fi
run_part program bash "$root/tests/e2e/desktop_e2e.sh" "$build" "$work"
run_part integration bash "$root/tests/e2e/desktop_integration_e2e.sh" "$build" "$work"
run_part tray bash "$root/tests/e2e/desktop_tray_e2e.sh" "$build" "$work"
run_part interface bash "$root/tests/e2e/desktop_interface_e2e.sh" "$build" "$work"
run_part install bash "$root/tests/e2e/desktop_install_e2e.sh" "$build" "$work"
run_part run-local bash "$root/tests/e2e/desktop_run_local_e2e.sh" "$build" "$work"

echo "$total_passed passed, $total_failed failed"
[[ $total_failed -eq 0 ]]

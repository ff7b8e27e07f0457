#!/usr/bin/env bash
# The interface in the real program: time from exec to the first paint of the start screen (a
# mark the page reports through the bridge; the program logs it with its time since exec), and
# the compressed size of the JavaScript the start screen loads before that paint.
# Goals: first paint under 1 s, under 250 KB of compressed JavaScript before it. Each run also
# starts the floor, a bare window (bench/floors/window_floor.cpp: one web view at the main
# window's size showing a static page, its first contentful paint dated back to its exec), once
# with a line of text and once with the program's start splash, and the figures end with ours
# against both (goal: at most 1.15 times the bare window with the splash). The runs share
# one session bus with its accessibility bus running, as in a desktop session;
# SESSION_PER_RUN=1 gives each run a session of its own (its buses start with the program).
#   HALVO_BUILD_DIR=build/release bash bench/interface_bench.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Absolute: the program starts its backend from another directory.
build=$(cd "${HALVO_BUILD_DIR:-$root/build/release}" && pwd) || exit 1
app_bin=${HALVO_APP_BIN:-$build/src/halvo-phone}
backend_bin="$build/backend/main/main"
floor_bin="$build/bench/window_floor"
logo="$root/web-ui/dist/phone.svg"
runs=${RUNS:-5}
work=$(mktemp -d /tmp/halvo-interface-bench.XXXXXX)
xvfb_pid=""
bus_pid=""
cleanup() {
  # The session bus; what it started (the accessibility bus) ends with it.
  [[ -n "$bus_pid" ]] && kill "$bus_pid" 2>/dev/null
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
for f in "$app_bin" "$backend_bin" "$floor_bin"; do
  [[ -x "$f" ]] || { echo "interface_bench: $f is not built"; exit 1; }
done
[[ -f "$logo" ]] || { echo "interface_bench: $logo is not built"; exit 1; }

# What the entry page loads before anything is drawn: its module script and module preloads.
node --input-type=module - "$root/web-ui/dist" <<'JS'
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, gzipSync, constants } from "node:zlib";
const dist = process.argv[2];
const html = readFileSync(join(dist, "index.html"), "utf8");
const paths = [...html.matchAll(/<(?:script[^>]*\bsrc|link[^>]*rel="modulepreload"[^>]*\bhref)="([^"]+\.js)"/g)].map((m) => m[1]);
let raw = 0, br = 0, gz = 0;
for (const p of new Set(paths)) {
  const bytes = readFileSync(join(dist, p));
  raw += bytes.length;
  br += brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  gz += gzipSync(bytes, { level: 9 }).length;
}
const kb = (n) => (n / 1024).toFixed(1);
console.log(`start-screen JavaScript: ${new Set(paths).size} files, ${kb(raw)} KB, ${kb(br)} KB brotli, ${kb(gz)} KB gzip (goal < 250 KB compressed)`);
JS

source "$root/tests/e2e/xvfb.sh"
start_xvfb "$work" || { echo "interface_bench: Xvfb did not start"; exit 1; }
export NO_AT_BRIDGE=1 GTK_A11Y=none
# Every run starts the program in one running desktop session, as a user does: its session bus,
# with the accessibility bus a desktop starts at login already up (the web engine asks for it).
launch=("$app_bin")
session=()
if [[ "${SESSION_PER_RUN:-0}" == 1 ]]; then
  launch=(dbus-run-session -- "$app_bin")
  session=(dbus-run-session --)
else
  mkdir -p "$work/session"
  bus=$(HOME="$work/session" dbus-daemon --session --fork --print-address=1 --print-pid=1) || exit 1
  export DBUS_SESSION_BUS_ADDRESS=$(head -1 <<<"$bus")
  bus_pid=$(sed -n 2p <<<"$bus")
  dbus-send --session --dest=org.a11y.Bus --print-reply /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null
fi

# The bare window in each MODE given (plain or splash), in a fresh home as each of our runs has:
# its time to first contentful paint, in ms, added to plain_times or splash_times. The bench
# ends when one does not paint.
floors() {
  local mode args out t
  for mode in "$@"; do
    args=()
    [[ "$mode" == splash ]] && args=(--splash "$logo")
    mkdir -p "$work/floor-$i-$mode"
    out=$(HOME="$work/floor-$i-$mode" "${session[@]}" "$floor_bin" "${args[@]}" 2>/dev/null)
    t=$(grep -oE 'first contentful paint after [0-9]+ ms' <<<"$out" | grep -oE '[0-9]+' | head -1)
    [[ -n "$t" ]] || { echo "interface_bench: the bare window ($mode) did not paint: $out"; exit 1; }
    if [[ "$mode" == plain ]]; then plain_times+=("$t"); else splash_times+=("$t"); fi
  done
}

times=()
plain_times=()
splash_times=()
for i in $(seq "$runs"); do
  # The floors go after ours in odd runs and before it in even ones.
  (( i % 2 == 0 )) && floors plain splash
  home="$work/home$i"
  mkdir -p "$home"
  port=$((20000 + RANDOM % 20000))
  HOME="$home" XDG_DATA_HOME="" HALVO_PHONE_RESOURCE_DIR="$work/none" \
    HALVO_PHONE_BACKEND_BIN="$backend_bin" HALVO_PHONE_BACKEND_PORT="$port" \
    "${launch[@]}" >"$work/app$i.out" 2>"$work/app$i.err" &
  pid=$!
  line=""
  for _ in $(seq 300); do
    line=$(grep -aoE 'interface mark first-paint \(window main\) after [0-9]+ ms' "$work/app$i.err" | head -1)
    [[ -n "$line" ]] && break
    sleep 0.1
  done
  # The program ends before the next run starts; a session of its own ends with it (killed
  # first, dbus-run-session would leave its bus running).
  app=$pid
  [[ "${SESSION_PER_RUN:-0}" == 1 ]] && app=$(pgrep -P "$pid" -x halvo-phone)
  [[ -n "$app" ]] && kill "$app" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  if [[ -z "$line" ]]; then echo "interface_bench: no first-paint mark"; tail -20 "$work/app$i.err"; exit 1; fi
  times+=("$(grep -oE '[0-9]+ ms' <<<"$line" | grep -oE '[0-9]+')")
  (( i % 2 == 1 )) && floors splash plain
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(sed -n "$(( (runs + 1) / 2 ))p" <<<"$sorted")
echo "first paint of the start screen after exec: median ${median} ms of $runs runs ($(tr '\n' ' ' <<<"$sorted")ms) (goal < 1000 ms)"
median_of() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
plain=$(median_of "${plain_times[@]}")
splash=$(median_of "${splash_times[@]}")
echo "bare window (floor): first contentful paint median ${plain} ms with a line of text, ${splash} ms with the splash ($runs runs each)"
awk -v o="$median" -v p="$plain" -v s="$splash" 'BEGIN { printf "ours / bare window with the splash: %.2f (goal <= 1.15); ours / bare window: %.2f\n", o / s, o / p }'

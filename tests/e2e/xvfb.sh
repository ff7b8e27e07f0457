# Sourced by the desktop suites and benchmarks: start_xvfb DIR [LOG] starts Xvfb on a display of
# its choosing (written to DIR/display; its output to LOG, /dev/null by default), sets xvfb_pid
# and exports DISPLAY. Returns 1 when no display was announced within ten seconds.
start_xvfb() {
  local dir=$1 log=${2:-/dev/null}
  exec 3>"$dir/display"
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >"$log" 2>&1 &
  xvfb_pid=$!
  exec 3>&-
  for _ in $(seq 100); do [[ -s "$dir/display" ]] && break; sleep 0.1; done
  [[ -s "$dir/display" ]] || return 1
  export DISPLAY=":$(head -1 "$dir/display")"
}

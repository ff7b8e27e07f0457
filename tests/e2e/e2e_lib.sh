# Helpers of the desktop end-to-end scripts; the sourcing script sets passed=0 failed=0.
export NO_AT_BRIDGE=1 GTK_A11Y=none
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}

ok() { passed=$((passed + 1)); echo "ok   - $1"; }
bad() { failed=$((failed + 1)); echo "FAIL - $1"; }
check() { if eval "$2"; then ok "$1"; else bad "$1"; fi; }

# Waits up to $2 seconds for $1 (a shell condition).
wait_for() {
  local cond=$1 limit=$2 i
  for ((i = 0; i < limit * 10; i++)); do
    if eval "$cond"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# The desktop's opener, recorded instead of run: DIR/bin/xdg-open appends its address to
# DIR/opened (put DIR/bin first on the PATH).
fake_opener() {
  mkdir -p "$1/bin"
  printf '#!/bin/sh\necho "$1" >>"%s/opened"\n' "$1" >"$1/bin/xdg-open"
  chmod +x "$1/bin/xdg-open"
}

free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 20000))
    if ! (exec 9<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo 28741
}

pixel_at() {  # window id, x, y -> hex colour
  [[ -n "$1" ]] || return 0
  import -window "$1" png:- 2>/dev/null | convert - -crop "1x1+$2+$3" -format '%[hex:p{0,0}]' info: 2>/dev/null
}

#!/usr/bin/env bash
# The layering check passes on the tree, and refuses each kind of breach in a small copy.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check="$here/../../scripts/check-layering"
passed=0
failed=0
expect() {  # name, expected status, root, expected text (may be empty)
  local out rc
  out=$("$check" "$3" 2>&1)
  rc=$?
  if [[ $rc -eq $2 && ( -z "$4" || "$out" == *"$4"* ) ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $1: status $rc, output:"
    echo "$out"
  fi
}

expect "the tree" 0 "$here/../.." ""

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/backend/net" "$tmp/backend/vexo/agent" "$tmp/backend/main" "$tmp/common/process" \
  "$tmp/src/recap"
good() {
  printf '#include <boost/beast/http.hpp>\n' >"$tmp/backend/net/http.cpp"
  printf '#include "net/http.h"\n// fork() is spelled here only in a comment\n' >"$tmp/backend/vexo/agent/loop.cpp"
  printf '#include "main/app.h"\n' >"$tmp/backend/main/main.cpp"
  printf 'pid_t p = ::fork();\n' >"$tmp/common/process/spawn.cpp"
  printf '::execv("/proc/self/exe", args);  // layering: the program replaces itself\n' \
    >"$tmp/src/recap/app.cpp"
}
good
expect "a clean copy" 0 "$tmp" ""

printf '#include "main/lifespan.h"\n' >>"$tmp/backend/vexo/agent/loop.cpp"
expect "vexo including main" 1 "$tmp" "backend/vexo/agent/loop.cpp:3: backend/vexo does not include backend/main"
good
printf '#include <boost/beast/websocket.hpp>\n' >>"$tmp/backend/vexo/agent/loop.cpp"
expect "Beast outside net" 1 "$tmp" "loop.cpp:3: Beast is included only in backend/net"
good
printf 'int x = posix_spawnp(&pid, "sh", 0, 0, argv, environ);\n' >>"$tmp/backend/main/main.cpp"
expect "a raw spawn" 1 "$tmp" "main.cpp:2: child processes start through common/process"
good
printf '  const pid_t pid = ::fork();\n' >"$tmp/common/helper.h"
expect "a raw fork in common" 1 "$tmp" "common/helper.h:1: child processes start through common/process"

good
printf 'pid_t pid = fork();\n' >>"$tmp/src/recap/app.cpp"
expect "a raw fork in the desktop program" 1 "$tmp" "src/recap/app.cpp:2: child processes start through common/process"
good
printf '#include <boost/beast/core.hpp>\n' >>"$tmp/src/recap/app.cpp"
expect "Beast in the desktop program" 1 "$tmp" "src/recap/app.cpp:2: Beast is included only in backend/net"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]

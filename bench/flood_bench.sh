#!/usr/bin/env bash
# The backend under a tokenless flood: 1,100 idle connections and 300 posts of 1 MiB to a
# route that needs no token, while a window asks GET /settings with the token. Prints how long
# that answer took and the backend's resident memory after the flood (goals: under 1 s and
# under 100 MB; the same check runs in the integration suite on the test build).
#   HALVO_BUILD_DIR=build/release bash bench/flood_bench.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export HALVO_BUILD_DIR=${HALVO_BUILD_DIR:-$root/build/release}
cd "$root/tests/integration" || exit 1
if [[ ! -d node_modules ]]; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null || exit 1
fi
out=$(node --import tsx --test --test-name-pattern="1,100 idle" test/hardening.test.ts 2>&1)
rc=$?
grep -E "^# flood:|flood:" <<<"$out" | sed 's/^# //'
if [[ $rc -ne 0 ]]; then
  echo "$out" | tail -30
  exit 1
fi

#!/usr/bin/env bash
# Runs one fake's own tests (node's test runner) in its folder, closing with "N passed, N failed".
# Usage: run-tests.sh <fake folder>
set -uo pipefail
cd "$1" || { echo "0 passed, 1 failed"; exit 1; }
if [[ ! -d node_modules ]] || [[ package-lock.json -nt node_modules ]]; then
  npm ci --prefer-offline --no-audit --no-fund --loglevel=error >/dev/null || { echo "npm ci failed"; echo "0 passed, 1 failed"; exit 1; }
fi
log=$(mktemp)
node --import tsx --test --test-reporter=tap test/*.test.ts 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
pass=$(grep -E '^# pass [0-9]+' "$log" | tail -1 | awk '{print $3}')
fail=$(grep -E '^# fail [0-9]+' "$log" | tail -1 | awk '{print $3}')
rm -f "$log"
pass=${pass:-0}
fail=${fail:-0}
if [[ $rc -ne 0 && $fail -eq 0 ]]; then fail=1; fi
echo "${pass} passed, ${fail} failed"
[[ $rc -eq 0 && $fail -eq 0 ]]

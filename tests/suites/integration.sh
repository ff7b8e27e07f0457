#!/usr/bin/env bash
# Black-box tests of the real binaries against the fakes (node's test runner).
set -uo pipefail
cd "$(dirname "$0")/../integration"
if [[ ! -d node_modules ]] || [[ package-lock.json -nt node_modules ]]; then
  npm ci --prefer-offline --no-audit --no-fund --loglevel=error >/dev/null || { echo "0 passed, 1 failed"; exit 1; }
fi
if [[ ! -d ../fakes/cloud/node_modules ]] || [[ ../fakes/cloud/package-lock.json -nt ../fakes/cloud/node_modules ]]; then
  (cd ../fakes/cloud && npm ci --prefer-offline --no-audit --no-fund --loglevel=error >/dev/null) || { echo "0 passed, 1 failed"; exit 1; }
fi
out=$(mktemp)
node --import tsx --test --test-concurrency=4 --test-timeout=600000 --test-reporter=spec test/*.test.ts 2>&1 | tee "$out"
rc=${PIPESTATUS[0]}
pass=$(grep -E '^ℹ pass ' "$out" | awk '{print $3}')
fail=$(grep -E '^ℹ fail ' "$out" | awk '{print $3}')
# A test that skipped itself (a tool it needs is missing) did not pass: it counts as failed.
skipped=$(grep -E '^ℹ skipped ' "$out" | awk '{print $3}')
# A file that ran past its time limit is cancelled: it did not pass either.
cancelled=$(grep -E '^ℹ cancelled ' "$out" | awk '{print $3}')
rm -f "$out"
fail=$((${fail:-0} + ${skipped:-0} + ${cancelled:-0}))
if [[ ${skipped:-0} -gt 0 ]]; then
  echo "integration: ${skipped} skipped, counted as failed"
  rc=1
fi
echo "${pass:-0} passed, ${fail} failed"
exit $rc

#!/usr/bin/env bash
# The interface: its logic in jsdom (Vitest), then its pages in Debian's Chromium against the
# production build, the real backend and the fake cloud (Vitest driving playwright-core).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export HALVO_BUILD_DIR=${HALVO_BUILD_DIR:-$root/build/test}
cd "$root/web-ui"
export NO_COLOR=1 FORCE_COLOR=0

if ! "$root/scripts/build-ui"; then
  echo "interface: the build failed"
  echo "0 passed, 1 failed"
  exit 1
fi
if [[ ! -d ../tests/fakes/cloud/node_modules ]]; then
  (cd ../tests/fakes/cloud && npm ci --prefer-offline --no-audit --no-fund --loglevel=error >/dev/null) || { echo "0 passed, 1 failed"; exit 1; }
fi

passed=0
failed=0
count() {  # log: adds the counts of a Vitest summary line ("Tests  2 failed | 40 passed (42)");
  # a skipped test did not pass, so it counts as failed
  local line p f s
  line=$(grep -E '^\s*Tests\s' "$1" | tail -1)
  p=$(grep -oE '[0-9]+ passed' <<<"$line" | grep -oE '[0-9]+' || true)
  f=$(grep -oE '[0-9]+ failed' <<<"$line" | grep -oE '[0-9]+' || true)
  s=$(grep -oE '[0-9]+ skipped' <<<"$line" | grep -oE '[0-9]+' || true)
  if [[ -z "$line" ]]; then f=1; fi
  if [[ ${s:-0} -gt 0 ]]; then echo "interface: ${s} skipped, counted as failed"; fi
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0} + ${s:-0}))
}

status=0
log=$(mktemp)
echo "--- logic (jsdom)"
npx vitest run 2>&1 | tee "$log"
[[ ${PIPESTATUS[0]} -ne 0 ]] && status=1
count "$log"
echo "--- pages (Chromium)"
npx vitest run --config vitest.browser.config.ts 2>&1 | tee "$log"
[[ ${PIPESTATUS[0]} -ne 0 ]] && status=1
count "$log"
rm -f "$log"
[[ $status -ne 0 && $failed -eq 0 ]] && failed=1
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]

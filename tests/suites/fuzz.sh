#!/usr/bin/env bash
# Builds the request-path fuzzer (clang, libFuzzer) and runs it for 30 s from the seeds in
# backend/net/fuzz_seeds. A crash, a leak or a broken invariant fails the suite; the input that
# caused it is left in build/fuzz/.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/fuzz"
seconds=${FUZZ_SECONDS:-30}

fail() {
  echo "fuzz: $1"
  echo "0 passed, 1 failed"
  exit 1
}

command -v clang++ >/dev/null || fail "clang++ is not installed"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DHALVO_FUZZ=ON -DHALVO_BUILD_DESKTOP=OFF -DHALVO_BUILD_TESTS=OFF >/dev/null || fail "configure failed"
cmake --build "$build" --target net_fuzz >/dev/null || fail "build failed"

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
log="$build/fuzz-suite.log"
"$build/backend/net/net_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
  -artifact_prefix="$build/" -print_final_stats=1 "$corpus" "$root/backend/net/fuzz_seeds" >"$log" 2>&1
rc=$?
grep -E '^(stat::number_of_executed_units|stat::new_units_added|Done )' "$log"
if [[ $rc -ne 0 ]]; then
  tail -40 "$log"
  fail "the fuzzer stopped with status $rc"
fi
echo "1 passed, 0 failed"

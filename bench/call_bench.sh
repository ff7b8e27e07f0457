#!/usr/bin/env bash
# A recorded call in the real program: transcript latency to the screen and CPU per call minute.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/tests/integration" && exec node --import tsx "$root/bench/call_bench.mts"

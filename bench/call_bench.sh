#!/usr/bin/env bash
# A recorded call in the real program: transcript latency to the screen and CPU per call minute.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Absolute: the run starts in another directory.
if [[ -n "${HALVO_BUILD_DIR:-}" ]]; then HALVO_BUILD_DIR=$(cd "$HALVO_BUILD_DIR" && pwd) || exit 1; export HALVO_BUILD_DIR; fi
cd "$root/tests/integration" && exec node --import tsx "$root/bench/call_bench.mts"

#!/usr/bin/env bash
# The terminal sockets against pseudo-terminals read directly (bench/terminal_bench.mts).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -n "${HALVO_BUILD_DIR:-}" ]]; then HALVO_BUILD_DIR=$(cd "$HALVO_BUILD_DIR" && pwd) || exit 1; export HALVO_BUILD_DIR; fi
cd "$root/tests/integration" && exec node --import tsx "$root/bench/terminal_bench.mts"

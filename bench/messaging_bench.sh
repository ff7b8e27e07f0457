#!/usr/bin/env bash
# The assistant on Telegram: message to first reply request, and a long reply streamed within
# Telegram's limits, against the window's own chat on the same backend.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -n "${HALVO_BUILD_DIR:-}" ]]; then HALVO_BUILD_DIR=$(cd "$HALVO_BUILD_DIR" && pwd) || exit 1; export HALVO_BUILD_DIR; fi
cd "$root/tests/integration" && exec node --import tsx "$root/bench/messaging_bench.mts"

#!/usr/bin/env bash
# The browser tools' cost over the DevTools protocol, against a minimal blocking client of the
# same headless Chromium and against Chromium's own --dump-dom.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -n "${HALVO_BUILD_DIR:-}" ]]; then HALVO_BUILD_DIR=$(cd "$HALVO_BUILD_DIR" && pwd) || exit 1; export HALVO_BUILD_DIR; fi
cd "$root/tests/integration" && exec node --import tsx "$root/bench/automation_bench.mts"

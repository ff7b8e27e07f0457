#!/usr/bin/env bash
# The backend's own cost of the memory, contact and document-library tools, against a plain
# client making the same cloud requests.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -n "${HALVO_BUILD_DIR:-}" ]]; then HALVO_BUILD_DIR=$(cd "$HALVO_BUILD_DIR" && pwd) || exit 1; export HALVO_BUILD_DIR; fi
cd "$root/tests/integration" && exec node --import tsx "$root/bench/knowledge_tools_bench.mts"

#!/usr/bin/env bash
# Workbooks written, edited and analysed, and decks built and merged, against openpyxl, pandas
# and Python's zipfile.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -n "${HALVO_BUILD_DIR:-}" ]]; then HALVO_BUILD_DIR=$(cd "$HALVO_BUILD_DIR" && pwd) || exit 1; export HALVO_BUILD_DIR; fi
cd "$root/tests/integration" && exec node --import tsx "$root/bench/sheets_decks_bench.mts"

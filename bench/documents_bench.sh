#!/usr/bin/env bash
# Document production against the usual converters: Markdown to PDF and to Word, a merge of
# 100 Word files, the split and the watermark of a 1,024-page PDF.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -n "${HALVO_BUILD_DIR:-}" ]]; then HALVO_BUILD_DIR=$(cd "$HALVO_BUILD_DIR" && pwd) || exit 1; export HALVO_BUILD_DIR; fi
cd "$root/tests/integration" && exec node --import tsx "$root/bench/documents_bench.mts"

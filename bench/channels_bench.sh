#!/usr/bin/env bash
# The assistant on Discord and over Twilio: message to first reply request, the gateway's resume,
# a reply streamed by edits, a spoken turn and an SMS, against the backend's own chat and webhook.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -n "${HALVO_BUILD_DIR:-}" ]]; then HALVO_BUILD_DIR=$(cd "$HALVO_BUILD_DIR" && pwd) || exit 1; export HALVO_BUILD_DIR; fi
cd "$root/tests/integration" && exec node --import tsx "$root/bench/channels_bench.mts"

#!/usr/bin/env bash
# A Vite build output of 2,000 files and 200 MB deployed to the fake Vercel through the backend,
# against a reference Node client that digests and uploads the same files to the same fake.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -n "${HALVO_BUILD_DIR:-}" ]]; then HALVO_BUILD_DIR=$(cd "$HALVO_BUILD_DIR" && pwd) || exit 1; export HALVO_BUILD_DIR; fi
cd "$root/tests/integration" && exec node --import tsx "$root/bench/vercel_deploy_bench.mts"

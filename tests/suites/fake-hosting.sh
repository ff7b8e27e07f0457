#!/usr/bin/env bash
# Tests of the fake hosting services themselves (node's test runner), closing with "N passed, N failed".
exec bash "$(dirname "$0")/../fakes/run-tests.sh" "$(cd "$(dirname "$0")/../fakes/hosting" && pwd)"

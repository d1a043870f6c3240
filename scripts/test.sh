#!/usr/bin/env bash
# Builds everything and runs every test: unit, end-to-end and browser.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/jobs.sh
./scripts/install-deps.sh
cmake --preset dev -DKAVEL_WERROR="${KAVEL_WERROR:-OFF}" >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs" "$@"

#!/usr/bin/env bash
# Builds the service and starts it in the foreground; its settings come from the environment.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/jobs.sh
WITH_BROWSER=0 WITH_DOCS_LINT=0 ./scripts/install-deps.sh
cmake --preset release \
  -DKAVEL_REVISION="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)" \
  -DKAVEL_BUILT_AT="$(date -u +%Y-%m-%dT%H:%M:%SZ)" >/dev/null
cmake --build --preset release -j "$jobs" --target kavel-api
exec ./build/release/cmd/api/kavel-api "$@"

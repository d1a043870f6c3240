#!/usr/bin/env bash
# Real answers against docs/openapi.yaml: validates every answer (and every request the service
# carried out) that the e2e suites and the sandbox check wrote into RECORD_DIR while they ran.
#
#   answers_test.sh OPENAPI_FILE RECORD_DIR
set -euo pipefail
command -v node >/dev/null || { echo "answers_test: node is needed (scripts/install-deps.sh)" >&2; exit 1; }
exec node "$(cd "$(dirname "$0")" && pwd)/validate_answers.mjs" "$1" "$2"

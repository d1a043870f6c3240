#!/usr/bin/env bash
# Real answers against docs/openapi.yaml: runs end-to-end suites and the sandbox check with
# KAVEL_E2E_RECORD_DIR set, so that each exchange they make is written down, then validates
# every recorded answer (and every request the service carried out) against the description.
#
#   answers_test.sh OPENAPI_FILE SANDBOX_SCRIPT API SIMULATOR E2E_TEST...
set -uo pipefail
openapi=$1 sandbox=$2 api=$3 simulator=$4
shift 4
command -v node >/dev/null || { echo "answers_test: node is needed (scripts/install-deps.sh)" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/kavel-answers.XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/records"
export KAVEL_E2E_RECORD_DIR=$dir/records

# A suite that fails here fails as its own test too; its answers are checked all the same.
for suite in "$@"; do
  "$suite" --gtest_brief=1 >"$dir/suite.log" 2>&1 ||
    echo "answers_test: $(basename "$suite") failed; its own test tells why" >&2
done
"$sandbox" --check --api "$api" --simulator "$simulator" >"$dir/sandbox.log" 2>&1 ||
  echo "answers_test: the sandbox check failed; sandbox_e2e_test tells why" >&2

exec node "$here/validate_answers.mjs" "$openapi" "$dir/records"

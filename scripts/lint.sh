#!/usr/bin/env bash
# Format check of every C++ file, then clang-tidy-16 on the C++ sources changed since a base
# revision (LINT_BASE, default: the previous commit), against the asan build's compile commands
# (clang-16 flags). Usage: scripts/lint.sh [base-revision]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/jobs.sh

mapfile -t all < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run -Werror "${all[@]}"
echo "lint: format ok (${#all[@]} files)"

base=${1:-${LINT_BASE:-HEAD~1}}
if ! git rev-parse -q --verify "$base^{commit}" >/dev/null; then
  echo "lint: no base revision $base; clang-tidy skipped"
  exit 0
fi
mapfile -t changed < <(git diff --name-only --diff-filter=d "$base" -- '*.cpp' | grep -v '_fuzz\.cpp$' || true)
if ((${#changed[@]} == 0)); then
  echo "lint: no changed sources since $base"
  exit 0
fi
if [ ! -f build/asan/compile_commands.json ]; then
  cmake --preset asan >/dev/null
fi
echo "lint: clang-tidy on ${#changed[@]} changed sources since $base"
printf '%s\n' "${changed[@]}" | xargs -P "$jobs" -n 4 clang-tidy-16 -p build/asan --quiet

#!/usr/bin/env bash
# Time from a Redis primary's death to the first action answered 200 again, through two
# kavel-api instances behind nginx on a Sentinel-watched primary and replica (the failover
# e2e test, whose stream of actions times it), over several runs; then the action path's
# store round trip with one replica acknowledging (WAIT) against a single server without
# WAIT, interleaved in one run (idempotency_bench). Figures, not assertions.
#
#   bench/redis_failover.sh [build dir with the e2e test] [build dir with the bench] [runs]
set -euo pipefail

TESTS=${1:-build/dev}
BENCH=${2:-build/release}
RUNS=${3:-3}

test_bin="$TESTS/cmd/api/api_failover_e2e_test"
bench_bin="$BENCH/bench/idempotency_bench"
[[ -x "$test_bin" ]] || { echo "no failover test at $test_bin" >&2; exit 1; }
[[ -x "$bench_bin" ]] || { echo "no idempotency bench at $bench_bin" >&2; exit 1; }

echo "run  promoted_after_kill_ms  first_200_after_kill_ms  first_200_after_freeze_ms"
for ((i = 1; i <= RUNS; i++)); do
  out=$(cd "$(dirname "$test_bin")" && "./$(basename "$test_bin")" 2>&1 | grep '^failover:' || true)
  promoted=$(sed -n 's/^failover: promoted \([0-9]*\) ms after the kill.*/\1/p' <<<"$out")
  killed=$(sed -n 's/.*first 200 \([0-9]*\) ms after the kill.*/\1/p' <<<"$out")
  frozen=$(sed -n 's/.*first 200 \([0-9]*\) ms after the freeze.*/\1/p' <<<"$out")
  printf '%-4s %-23s %-24s %s\n' "$i" "${promoted:--}" "${killed:--}" "${frozen:--}"
done

"$bench_bin" --benchmark_filter=BM_RedisReplicaAcknowledges 2>/dev/null |
  grep -o 'p[0-9]*_[a-z]*_us=[0-9.k]*' | tr '\n' ' '
echo

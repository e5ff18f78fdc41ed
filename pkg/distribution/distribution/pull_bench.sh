#!/usr/bin/env bash
# Pull throughput of a 1 GiB single-layer model from the test registry over
# loopback, next to `curl URL | tee file | openssl dgst -sha256` of the same
# blob, and their ratio (the pull should reach at least 0.80 of it).
# Usage: pull_bench.sh [path/to/pull_bench]
#   Without a path, builds pull_bench as scripts/test.sh does (RelWithDebInfo) in ${BENCH_BUILD:-build-bench}.
#   ORV_BENCH_MB sets the layer size (1024 by default); the scratch store goes
#   under TMPDIR.
set -euo pipefail
bench=${1:-}
if [[ -z "$bench" ]]; then
  src=$(cd "$(dirname "$0")/../../.." && pwd)
  dir=${BENCH_BUILD:-build-bench}
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  ninja -C "$dir" pull_bench >/dev/null
  bench="$dir/pkg/distribution/distribution/pull_bench"
fi
ORV_BENCH_MB=${ORV_BENCH_MB:-1024} "$bench" --benchmark_counters_tabular=true

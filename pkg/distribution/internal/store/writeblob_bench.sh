#!/usr/bin/env bash
# WriteBlob (copy into the store while hashing) against `openssl dgst -sha256`
# of the same file, in GB/s, and their ratio.
# Usage: writeblob_bench.sh [path/to/writeblob_bench]   (SIZE_MB=1024 by default)
set -euo pipefail
bench=${1:-build/pkg/distribution/internal/store/writeblob_bench}
size_mb=${SIZE_MB:-1024}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/orv-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
input="$tmp/input.bin"
head -c $((size_mb * 1048576)) /dev/urandom >"$input"
bytes=$(stat -c %s "$input")

openssl dgst -sha256 "$input" >/dev/null # page cache warm, as for the store
best=
for _ in 1 2 3; do
  t0=$(date +%s.%N)
  openssl dgst -sha256 "$input" >/dev/null
  t1=$(date +%s.%N)
  best=$(awk -v a="$t0" -v b="$t1" -v best="$best" 'BEGIN { d = b - a; if (best == "" || d < best) print d; else print best }')
done
dgst=$(awk -v n="$bytes" -v t="$best" 'BEGIN { printf "%.3f", n / t / 1e9 }')

store=$(ORV_BENCH_FILE="$input" TMPDIR="$tmp" "$bench" --benchmark_format=json 2>/dev/null |
  awk -F: '/"bytes_per_second"/ { gsub(/[ ,]/, "", $2); printf "%.3f", $2 / 1e9; exit }')

echo "openssl dgst -sha256: $dgst GB/s"
echo "WriteBlob:            $store GB/s"
awk -v s="$store" -v d="$dgst" 'BEGIN { printf "ratio WriteBlob/dgst: %.2f\n", s / d }'

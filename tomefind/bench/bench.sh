#!/usr/bin/env bash
# Times tomefind against `man -k` and `whatis -w` for the same keywords on
# this machine's manual pages and prints the mean times and their ratios.
#
#   tomefind/bench/bench.sh [path/to/tomefind] [runs per command]
#
# Ratios above 1 mean tomefind is faster. `man -k` searches names and
# descriptions in man-db's index; `whatis -w '*KEYWORD*'` matches names only,
# the closest to what tomefind lists; tomefind scans the directories itself
# and, with --paths, also opens every matching page for its description.
set -euo pipefail

bin=${1:-build/tomefind/tomefind}
runs=${2:-20}
keywords=(sleep ssl print conf a)

if [ ! -x "$bin" ]; then
  echo "no tomefind at $bin (give the built program as the first argument)" >&2
  exit 1
fi
for tool in man whatis; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

# Mean wall time of one run in microseconds; output goes to /dev/null.
mean_us() {
  local start end i
  "$@" >/dev/null 2>&1 || true  # warm the caches once
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000))
}

count() { "$@" 2>/dev/null | wc -l; }

printf 'tomefind: %s, %d runs per command, times in ms\n\n' "$bin" "$runs"
printf '%-8s %8s %8s %8s %8s | %8s %8s %8s %8s | %6s %6s %6s\n' \
  keyword tomefind --paths 'man -k' whatis \
  'man/tf' 'wi/tf' 'man/tfp' 'wi/tfp' hits 'man-k' whatis
for kw in "${keywords[@]}"; do
  tf=$(mean_us "$bin" "$kw")
  tfp=$(mean_us "$bin" --paths "$kw")
  mk=$(mean_us man -k "$kw")
  wi=$(mean_us whatis -w "*$kw*")
  hits=$(($(count "$bin" "$kw") - 2))
  mk_hits=$(count man -k "$kw")
  wi_hits=$(count whatis -w "*$kw*")
  awk -v kw="$kw" -v tf="$tf" -v tfp="$tfp" -v mk="$mk" -v wi="$wi" \
      -v h="$hits" -v mh="$mk_hits" -v wh="$wi_hits" 'BEGIN {
    printf "%-8s %8.1f %8.1f %8.1f %8.1f | %7.2fx %7.2fx %7.2fx %7.2fx | %6d %6d %6d\n",
      kw, tf / 1000, tfp / 1000, mk / 1000, wi / 1000,
      mk / tf, wi / tf, mk / tfp, wi / tfp, h, mh, wh
  }'
done

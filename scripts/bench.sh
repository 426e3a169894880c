#!/usr/bin/env bash
# Runs every benchmark of the release build. --smoke runs each once on small inputs,
# as CI does; without it the full sizes run (by hand).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
args=()
if [[ "${1:-}" == "--smoke" ]]; then
  export QN_BENCH_SMOKE=1
  args+=(--benchmark_min_time=0.01)
fi
shopt -s nullglob
ran=0
for bench in "$root"/build/release/bench/*_bench; do
  [[ -x "$bench" ]] || continue
  echo "--> $(basename "$bench")"
  "$bench" "${args[@]}"
  ran=1
done
((ran)) || echo "no benchmarks built"

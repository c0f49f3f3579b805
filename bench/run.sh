#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them, writing one JSON file per program to
# bench/results/ (pass an other build directory as $1). Extra arguments go to every program,
# e.g. --benchmark_repetitions=5.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
shift || true
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j >/dev/null
mkdir -p "$root/bench/results"
for program in pass_bench_1m pass_bench_2m pass_bench_5m pass_bench_10m unique_bench; do
    "$build/bench/$program" --benchmark_out="$root/bench/results/$program.json" --benchmark_out_format=json "$@"
done

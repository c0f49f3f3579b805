#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them, writing one JSON file per program to
# bench/results/ (pass an other build directory as $1). Extra arguments go to every program,
# e.g. --benchmark_repetitions=5. With BUSY=1 in the environment, one CPU-bound process runs
# beside the benchmarks throughout, as a compiler or any other busy program would on a user's
# machine; the files are then named *.busy.json.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
shift || true
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j >/dev/null
mkdir -p "$root/bench/results"
suffix=json
if [ "${BUSY:-0}" = 1 ]; then
    suffix=busy.json
    bash -c 'while :; do :; done' &
    busy=$!
    trap 'kill "$busy"' EXIT
fi
for program in pass_bench_1m pass_bench_2m pass_bench_5m pass_bench_10m unique_bench; do
    "$build/bench/$program" --benchmark_out="$root/bench/results/$program.$suffix" --benchmark_out_format=json "$@"
done

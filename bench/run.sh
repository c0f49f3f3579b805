#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them, writing one JSON file per program to
# bench/results/ (pass an other build directory as $1), then draws the pass benchmarks as
# bench/results/chart.png when matplotlib is there (bench/chart.sh). Extra arguments go to
# every program, e.g. --benchmark_repetitions=5.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
shift || true
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j >/dev/null
mkdir -p "$root/bench/results"
# The results record how many cores the run could use and its OpenMP thread count, which the
# machine's core count alone does not tell (taskset, OMP_NUM_THREADS; nproc alone would count
# OMP_NUM_THREADS as cores).
context=(--benchmark_context=cpus_allowed="$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)")
[ -z "${OMP_NUM_THREADS:-}" ] || context+=(--benchmark_context=omp_num_threads="$OMP_NUM_THREADS")
for program in pass_bench_1m pass_bench_2m pass_bench_5m pass_bench_10m unique_bench; do
    "$build/bench/$program" --benchmark_out="$root/bench/results/$program.json" --benchmark_out_format=json \
        "${context[@]}" "$@"
done
bash "$root/bench/chart.sh" --no-install "$root/bench/results"

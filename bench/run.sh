#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them, writing one JSON file per program to
# bench/results/ (pass an other build directory as $1), and the first pass of three fresh
# processes a size beside the warm passes of each (first_pass_<size>.jsonl, 1M to 100M: about
# 2.3 GB of memory and a minute at 100M), then draws them as chart.png beside them when
# matplotlib is there (bench/chart.sh). Extra arguments go to every benchmark program, e.g.
# --benchmark_repetitions=5. With BUSY=1 in the environment, one CPU-bound process
# runs beside the benchmarks throughout, as a compiler or any other busy program would on a
# user's machine; the results then go to bench/results/busy/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
shift || true
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
results="$root/bench/results"
if [ "${BUSY:-0}" = 1 ]; then
    results="$results/busy"
    bash -c 'while :; do :; done' &
    busy=$!
    trap 'kill "$busy"' EXIT
fi
mkdir -p "$results"
# The results record how many cores the run could use and its OpenMP thread count, which the
# machine's core count alone does not tell (taskset, OMP_NUM_THREADS; nproc alone would count
# OMP_NUM_THREADS as cores).
context=(--benchmark_context=cpus_allowed="$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)")
[ -z "${OMP_NUM_THREADS:-}" ] || context+=(--benchmark_context=omp_num_threads="$OMP_NUM_THREADS")
for program in pass_bench_1m pass_bench_2m pass_bench_5m pass_bench_10m unique_bench; do
    "$build/bench/$program" --benchmark_out="$results/$program.json" --benchmark_out_format=json \
        "${context[@]}" "$@"
done
for size in 1m 2m 5m 10m 50m 100m; do
    for process in 1 2 3; do
        "$build/bench/first_pass_$size" 3 </dev/null
    done >"$results/first_pass_$size.jsonl"
done
bash "$root/bench/chart.sh" --no-install "$results"

#!/usr/bin/env bash
# Runs sort_bench on all the CPUs the process may use, on two and on one of them (the last ones,
# with OMP_NUM_THREADS to match), writing bench/results/sort/sort_bench_<cpus>cpu.json, then
# draws them as bench/results/sort/chart.png when matplotlib is there (bench/chart.sh --sort).
# The first argument is the build directory (default build/); the others go to every run, e.g.
# --benchmark_repetitions=5 or --benchmark_filter='/100000000' for 100M keys.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
shift || true
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target sort_bench >/dev/null
results="$root/bench/results/sort"
mkdir -p "$results"
rm -f "$results"/sort_bench_*cpu.json  # a chart of one run only, whatever CPUs an earlier one had
mapfile -t cpus < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
# Runs sort_bench on the given CPUs, one OpenMP thread each.
run_on() {
    local list
    list="$(IFS=,; echo "$*")"
    OMP_NUM_THREADS="$#" taskset -c "$list" "$build/bench/sort_bench" \
        --benchmark_out="$results/sort_bench_$#cpu.json" --benchmark_out_format=json \
        --benchmark_context=cpus_allowed="$#" --benchmark_context=omp_num_threads="$#" "${extra[@]}"
}
extra=("$@")
run_on "${cpus[@]}"
[ "${#cpus[@]}" -le 2 ] || run_on "${cpus[@]: -2}"
[ "${#cpus[@]}" -le 1 ] || run_on "${cpus[@]: -1}"
bash "$root/bench/chart.sh" --no-install --sort "$results"

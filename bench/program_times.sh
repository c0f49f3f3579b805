#!/usr/bin/env bash
# Runs a benchmark program from one or more builds in turn (A B, B A, A B ...: reversed every
# other round, as bench/interleave.py does), RUNS times each, and prints the min and median of
# the CPU and GPU pass times that the program itself reports.
# Usage: bench/program_times.sh RUNS PROGRAM BUILD_DIR [BUILD_DIR ...]
#   e.g. OMP_NUM_THREADS=1 taskset -c 2 bench/program_times.sh 7 unique_10m build-before build
# The environment (OMP_NUM_THREADS, a taskset in front) applies to every run.
set -euo pipefail
runs="$1"
program="$2"
shift 2
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
builds=("$@")
reversed=()
for ((b = ${#builds[@]} - 1; b >= 0; --b)); do reversed+=("${builds[b]}"); done
for ((run = 0; run < runs; ++run)); do
    if ((run % 2 == 0)); then order=("${builds[@]}"); else order=("${reversed[@]}"); fi
    for build in "${order[@]}"; do
        # The two "Processing time" lines are the CPU pass, then the GPU pass.
        "$build/$program" --noprompt </dev/null | awk '/Processing time/ { print $4 }' | paste -sd' ' >>"$out/$(echo "$build" | tr / _)"
    done
done
# "min median" of column $1 of file $2.
min_median() {
    cut -d' ' -f"$1" "$2" | sort -g | awk '{ v[NR] = $1 } END { print v[1], v[int((NR + 1) / 2)] }'
}
for build in "$@"; do
    file="$out/$(echo "$build" | tr / _)"
    read -r cpu_min cpu_median < <(min_median 1 "$file")
    read -r gpu_min gpu_median < <(min_median 2 "$file")
    awk -v b="$build" -v n="$(wc -l <"$file")" -v cm="$cpu_min" -v cd="$cpu_median" -v gm="$gpu_min" -v gd="$gpu_median" \
        'BEGIN { printf "%-24s runs %d  CPU pass min %7.1f median %7.1f  GPU pass min %6.1f median %6.1f ms  CPU/GPU %5.1fx\n",
                        b, n, cm, cd, gm, gd, cd / gd }'
done

#!/usr/bin/env python3
"""Runs first_pass_<size> of several builds in turn (reversed every other round, as
interleave.py does), one fresh process a run, and
prints for each build the min and median over the runs of: the device set-up, the CPU time that
the device's own threads took before the GPU pass, the CPU pass, the first GPU pass (the one the
program prints), the warm passes after it (each run's median), the ratio of the first pass to
the warm median of the same run, the page faults inside the first pass and the peak resident
memory; then the spin counts GNU OpenMP started with (the device chooses by the machine's load).

  bench/first_pass.py --runs 5 first_pass_10m build-before build
  OMP_NUM_THREADS=1 taskset -c 2 bench/first_pass.py --runs 5 first_pass_100m build-before build

Builds take the DIR@VAR=VALUE[,VAR=VALUE...] form of interleave.py.
"""
import argparse
import collections
import json
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from interleave import build_and_environment, round_order  # noqa: E402

FIGURES = ["setup_ms", "setup_cpu_ms", "cpu_ms", "first_ms", "warm_ms", "first/warm", "first_faults",
           "peak_rss_mib"]


def run_once(spec, program, warm_passes):
    """The figures of one fresh run of `program` from the build of `spec`."""
    build, environment = build_and_environment(spec)
    command = [f"{build}/bench/{program}", str(warm_passes)]
    output = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, check=True, text=True,
                            env=environment).stdout
    report = json.loads(output)
    report["warm_ms"] = statistics.median(report["warm_ms"])
    report["first/warm"] = report["first_ms"] / report["warm_ms"]
    return report


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--warm-passes", type=int, default=5)
    parser.add_argument("program")
    parser.add_argument("builds", nargs="+")
    args = parser.parse_args()

    figures = collections.defaultdict(lambda: collections.defaultdict(list))  # build -> figure -> values
    spin_counts = collections.defaultdict(collections.Counter)  # build -> spin count -> runs
    for round_index in range(args.runs):
        for build in round_order(args.builds, round_index):
            report = run_once(build, args.program, args.warm_passes)
            for name in FIGURES:
                figures[build][name].append(report[name])
            spin_counts[build][report.get("spin_count", "?")] += 1
    print(f"{args.program}, {args.runs} runs, min / median")
    print(f"{'build':<36} " + " ".join(f"{name:>17}" for name in FIGURES))
    for build, values in figures.items():
        cells = [f"{min(v):>8.4g} /{statistics.median(v):>7.4g}" for v in (values[name] for name in FIGURES)]
        print(f"{build:<36} " + " ".join(cells))
    for build, counts in spin_counts.items():
        print(f"{build:<36} GOMP_SPINCOUNT: " + ", ".join(f"{count} in {runs} runs" for count, runs in counts.items()))


if __name__ == "__main__":
    main()

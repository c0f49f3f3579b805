#!/usr/bin/env python3
"""Runs one benchmark program of several builds in turn and prints, for each build and
benchmark, the min and median real time over the runs: figures taken side by side, so that a
drift in the machine's speed touches every build alike. Every other round runs the builds in
reverse order (A B, B A, A B, ...): on this machine consecutive processes have alternated between
a fast and a slow state for minutes at a time (one pinned CPU, the same sort 190 and 300 ms in
turn), which a plain A B A B order would hand to one build alone.

  bench/interleave.py --runs 5 --filter 'GpuPass|Ips4oParallel' pass_bench_10m build-before build

The environment (OMP_NUM_THREADS, a taskset in front of the command) applies to every run. A
build written as DIR@VAR=VALUE[,VAR=VALUE...] runs with those variables set on top, so that one
build under several settings compares the same way:

  bench/interleave.py --runs 9 --filter GpuPass pass_bench_10m build build@GOMP_SPINCOUNT=300000
"""
import argparse
import collections
import json
import os
import statistics
import subprocess


def build_and_environment(spec):
    """The build directory of a DIR[@VAR=VALUE,...] spec and the environment to run it in."""
    build, _, settings = spec.partition("@")
    environment = dict(os.environ)
    for setting in filter(None, settings.split(",")):
        name, separator, value = setting.partition("=")
        if not separator:
            raise SystemExit(f"{spec}: {setting!r} is not VAR=VALUE")
        environment[name] = value
    return build, environment


def run_once(spec, program, filter_regex, min_time):
    """Real time in ms of each benchmark matching filter_regex, from one run of the program."""
    build, environment = build_and_environment(spec)
    command = [f"{build}/bench/{program}", f"--benchmark_filter={filter_regex}", "--benchmark_format=json"]
    if min_time:
        command.append(f"--benchmark_min_time={min_time}")
    output = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, check=True, text=True,
                            env=environment).stdout
    if not output.strip():
        raise SystemExit(f"{command[0]}: no benchmark matches --filter {filter_regex!r}")
    report = json.loads(output)
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    return {b["name"]: b["real_time"] * scale[b["time_unit"]] for b in report["benchmarks"]}


def round_order(builds, round_index):
    """The builds in the order round `round_index` runs them: as given, reversed every other round."""
    return builds if round_index % 2 == 0 else builds[::-1]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--filter", default=".")
    parser.add_argument("--min-time", default="", help="passed on as --benchmark_min_time")
    parser.add_argument("program")
    parser.add_argument("builds", nargs="+")
    args = parser.parse_args()

    times = collections.defaultdict(list)  # (build, benchmark) -> ms of each run
    for round_index in range(args.runs):
        for build in round_order(args.builds, round_index):
            for name, ms in run_once(build, args.program, args.filter, args.min_time).items():
                times[(build, name)].append(ms)
    print(f"{'build':<36} {'benchmark':<44} {'runs':>4} {'min ms':>9} {'median ms':>10}")
    for (build, name), values in times.items():
        print(f"{build:<36} {name:<44} {len(values):>4} {min(values):>9.2f} {statistics.median(values):>10.2f}")


if __name__ == "__main__":
    main()

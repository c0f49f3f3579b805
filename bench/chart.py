"""Draws one run's pass benchmarks as one chart: for each input size, the time of every pass
benchmark (the CPU pass, the GPU pass and each peer) on a log scale, with the GPU pass's
speed-up over the CPU pass written above each size.

Usage: chart.py RESULTS_DIR OUTPUT  (OUTPUT's extension, .png or .svg, picks the format)

Reads RESULTS_DIR/pass_bench_<size>.json as Google Benchmark writes them; every benchmark in
them becomes a series, so a new peer appears without a change here. Where the run also holds
first_pass_<size>.jsonl (one first_pass_<size> report a line, one fresh process each), the
first GPU pass of a process (the one the program prints) and the warm passes after it in the
same process are two more series, medians over the processes, at sizes without pass_bench too.
"""
import datetime
import json
import math
import pathlib
import re
import statistics
import sys

# The two passes that the speed-up compares; every other benchmark is a peer.
CPU_PASS = "CpuPass"
GPU_PASS = "GpuPass"
# The series of first_pass_<size>.jsonl, drawn right after the GPU pass.
FIRST_PASS = "GpuPass, first in a process"
WARM_IN_PROCESS = "GpuPass, warm in that process"

FIRST_PASS_FILE = re.compile(r"first_pass_(\d+)([km]?)\.jsonl")

# pass_bench_1m.json, pass_bench_10m.json: the size is the program's element count.
RESULT_FILE = re.compile(r"pass_bench_(\d+)([km]?)\.json")
SIZE_SUFFIX = {"": 1, "k": 1_000, "m": 1_000_000}

# Name parts that say how a benchmark was timed rather than what it times.
TIMING_PARTS = re.compile(r"/(real_time|process_time|manual_time|min_time:[^/]*|repeats:\d+)")

# Figure widths in inches: a bar keeps room for its rotated label up to about 40 bars.
MIN_WIDTH, MAX_WIDTH = 10, 15

MS_PER_UNIT = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def series_name(run_name):
    """The benchmark's name as a series label: without BM_ and without its timing options."""
    return TIMING_PARTS.sub("", run_name.removeprefix("BM_"))


def pass_times(benchmarks):
    """{series: (ms per pass, repetitions)} in registration order, failed benchmarks left out:
    the median aggregate when the run has one, else the median of the repetitions."""
    repetitions, medians = {}, {}
    for bench in benchmarks:
        if bench.get("error_occurred"):
            continue
        name = series_name(bench["run_name"])
        ms = bench["real_time"] * MS_PER_UNIT[bench["time_unit"]]
        repetitions.setdefault(name, [])
        if bench.get("run_type") == "aggregate":
            if bench.get("aggregate_name") == "median":
                medians[name] = (ms, bench.get("repetitions", 1))
        else:
            repetitions[name].append(ms)
    times = {}
    for name, runs in repetitions.items():
        if name in medians:
            times[name] = medians[name]
        elif runs:
            times[name] = (statistics.median(runs), len(runs))
    return times


def element_count(path):
    """The input size of a result file named pass_bench_<size>.json or first_pass_<size>.jsonl."""
    match = RESULT_FILE.fullmatch(path.name) or FIRST_PASS_FILE.fullmatch(path.name)
    return int(match.group(1)) * SIZE_SUFFIX[match.group(2)]


def first_pass_times(path):
    """{FIRST_PASS: (ms, processes), WARM_IN_PROCESS: (ms, processes)} of a first_pass_<size>.jsonl:
    the median of the first passes, and of each process's median warm pass."""
    reports = [json.loads(line) for line in path.read_text().splitlines() if line.strip()]
    first = [report["first_ms"] for report in reports]
    warm = [statistics.median(report["warm_ms"]) for report in reports if report["warm_ms"]]
    times = {FIRST_PASS: (statistics.median(first), len(first))} if first else {}
    if warm:
        times[WARM_IN_PROCESS] = (statistics.median(warm), len(warm))
    return times


def read_results(results_dir, result_file, order, label, file_names):
    """The context of the first of the result files in `results_dir` whose names match
    `result_file` (`file_names` to a reader), and [(path, benchmarks)] of them all ordered by
    order(path). Exits with a message starting with `label` when there is none or they come from
    different machines."""
    paths = sorted((p for p in results_dir.iterdir() if result_file.fullmatch(p.name)), key=order)
    if not paths:
        sys.exit(f"{label}: no {file_names} in {results_dir}")
    context, results = None, []
    for path in paths:
        result = json.loads(path.read_text())
        machine = (result["context"]["host_name"], result["context"]["num_cpus"])
        if context is None:
            context, first_machine = result["context"], machine
        elif machine != first_machine:
            sys.exit(f"{label}: {path.name} comes from {machine}, not {first_machine}")
        results.append((path, result["benchmarks"]))
    return context, results


def load_run(results_dir):
    """The run's context (taken from its first file) and {elements: {series: (ms, repetitions)}}.
    Exits with a message when there is nothing to draw or the files come from different
    machines."""
    context, results = read_results(results_dir, RESULT_FILE, element_count, "chart", "pass_bench_<size>.json")
    sizes = {element_count(path): pass_times(benchmarks) for path, benchmarks in results}
    if not any(sizes.values()):
        sys.exit(f"chart: every benchmark in {results_dir} failed")
    for path in results_dir.iterdir():
        if FIRST_PASS_FILE.fullmatch(path.name):
            sizes.setdefault(element_count(path), {}).update(first_pass_times(path))
    return context, dict(sorted(sizes.items()))


def series_order(sizes):
    """Every series of the run: the two passes and the first-pass series first, then the peers as
    first registered."""
    names = []
    for times in sizes.values():
        names += [name for name in times if name not in names]
    passes = [name for name in (CPU_PASS, GPU_PASS, FIRST_PASS, WARM_IN_PROCESS) if name in names]
    return passes + [name for name in names if name not in passes]


def title(context, sizes):
    """Machine, cores, date and how the figures were reduced."""
    cores = f"{context['num_cpus']} cores"
    allowed = context.get("cpus_allowed")
    if allowed and int(allowed) != int(context["num_cpus"]):
        cores = f"{allowed} of {context['num_cpus']} cores"
    if context.get("omp_num_threads"):
        cores += f", OMP_NUM_THREADS={context['omp_num_threads']}"
    day = datetime.datetime.fromisoformat(context["date"]).date().isoformat()
    counts = {count for times in sizes.values() for _, count in times.values()}
    if counts == {1}:
        reduced = "one repetition"
    elif len(counts) == 1:
        reduced = f"medians of {counts.pop()} repetitions"
    else:
        reduced = f"medians of {min(counts)} to {max(counts)} repetitions"
    return (f"Distinct values of an int32 array: time per pass\n"
            f"{context['host_name']}, {cores}, {day}; {reduced}")


def speedup_label(times):
    """'GPU pass 39x faster' (or '1.6x slower') than the CPU pass, or None when either pass is
    missing."""
    if CPU_PASS not in times or GPU_PASS not in times:
        return None
    speedup = times[CPU_PASS][0] / times[GPU_PASS][0]
    ratio, verdict = (speedup, "faster") if speedup >= 1 else (1 / speedup, "slower")
    figure = f"{ratio:.1f}" if ratio < 10 else f"{ratio:.0f}"
    return f"GPU pass {figure}\u00d7 {verdict}\nthan CPU pass"


def time_label(ms):
    """A time to three significant figures, trailing zeros kept (3.70, 87.0, 663)."""
    return f"{ms:.{max(0, 2 - math.floor(math.log10(ms)))}f}"


def draw_bar_groups(ax, groups, names, colours, group_width):
    """Draws on `ax` one group of bars a {series: ms} of `groups`, at x = 0, 1, ..., a bar for
    each of `names` the group has, in the order and colours of `names`, its time above it."""
    bar_width = group_width / len(names)
    for index, name in enumerate(names):
        xs, ms = [], []
        for group, times in enumerate(groups):
            if name in times:
                xs.append(group - group_width / 2 + (index + 0.5) * bar_width)
                ms.append(times[name])
        drawn = ax.bar(xs, ms, bar_width * 0.92, label=name, color=colours[index % len(colours)])
        ax.bar_label(drawn, [time_label(m) for m in ms], rotation=90, padding=2, fontsize=7)


def draw(context, sizes, output):
    """Writes the chart of the run to `output`."""
    import matplotlib
    matplotlib.use("Agg")
    matplotlib.rcParams["svg.fonttype"] = "none"  # keeps labels as text in an SVG
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    names = series_order(sizes)
    # Up to 40 series in colours of their own (tab20 and then tab20b), the first ten strongest.
    colours = plt.get_cmap("tab10").colors if len(names) <= 10 else plt.get_cmap("tab20").colors + plt.get_cmap("tab20b").colors
    group_width = 0.85
    bars = len(sizes) * len(names)
    fig, ax = plt.subplots(figsize=(min(MAX_WIDTH, max(MIN_WIDTH, 6 + 0.22 * bars)), 7))
    ax.set_yscale("log")
    all_ms = [ms for times in sizes.values() for ms, _ in times.values()]
    ax.set_ylim(10 ** math.floor(math.log10(min(all_ms)) - 0.1),  # the shortest bar still shows
                10 ** (math.log10(max(all_ms)) + 0.7))  # room for the labels above the bars

    draw_bar_groups(ax, [{name: ms for name, (ms, _) in times.items()} for times in sizes.values()],
                    names, colours, group_width)

    for group, times in enumerate(sizes.values()):
        label = speedup_label(times)
        if label:
            ax.annotate(label, (group, 1), xycoords=("data", "axes fraction"),
                        xytext=(0, -4), textcoords="offset points",
                        ha="center", va="top", fontsize=10, fontweight="bold")

    ax.set_xticks(range(len(sizes)), [f"{n:,}" for n in sizes])
    ax.set_xlabel("elements")
    ax.set_ylabel("ms per pass (log scale, lower is better)")
    plain = matplotlib.ticker.FuncFormatter(lambda value, _: f"{value:g}")
    ax.yaxis.set_major_formatter(plain)
    ax.yaxis.set_minor_locator(matplotlib.ticker.LogLocator(subs=(2, 5)))
    ax.yaxis.set_minor_formatter(plain)
    ax.grid(axis="y", which="major", alpha=0.3)
    ax.set_axisbelow(True)
    ax.set_title(title(context, sizes), fontsize=11)
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=min(len(names), 5),
              frameon=False, fontsize=9)
    fig.tight_layout()
    fig.savefig(output, dpi=110)


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    context, sizes = load_run(pathlib.Path(argv[1]))
    draw(context, sizes, argv[2])
    print(f"chart: {argv[2]}")


if __name__ == "__main__":
    main(sys.argv)

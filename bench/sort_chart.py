"""Draws one run of the plan sort against its peers on each kind of key: one panel per CPU count,
for each kind the time of every sort on a log scale, with the plan sort's time over the fastest
peer's written above each kind (below 1: the plan sort is faster).

Usage: sort_chart.py RESULTS_DIR OUTPUT  (OUTPUT's extension, .png or .svg, picks the format)

Reads RESULTS_DIR/sort_bench_<cpus>cpu.json as Google Benchmark writes them (bench/sort_run.sh
writes one per CPU count), benchmarks named BM_Sort/<sort>/<keys>/<count>; every sort in them
becomes a series, so a new peer appears without a change here. With several key counts, each
panel shows the largest.
"""
import datetime
import math
import pathlib
import re
import sys

from chart import draw_bar_groups, pass_times, read_results

# The sort whose ratio to its peers is written above each kind of key.
PLAN = "Plan"

# sort_bench_15cpu.json: the CPUs the run could use.
RESULT_FILE = re.compile(r"sort_bench_(\d+)cpu\.json")
SORT_NAME = re.compile(r"Sort/([^/]+)/([^/]+)/(\d+)")


def cpu_count(path):
    """The CPUs of a result file named sort_bench_<cpus>cpu.json."""
    return int(RESULT_FILE.fullmatch(path.name).group(1))


def sort_times(benchmarks):
    """The largest key count of the file and {keys: {sort: ms}} at it, kinds and sorts in
    registration order, failed benchmarks left out; (0, {}) without sort benchmarks."""
    by_count = {}
    for name, (ms, _) in pass_times(benchmarks).items():
        match = SORT_NAME.fullmatch(name)
        if match:
            sort, keys, count = match.group(1), match.group(2), int(match.group(3))
            by_count.setdefault(count, {}).setdefault(keys, {})[sort] = ms
    if not by_count:
        return 0, {}
    largest = max(by_count)
    return largest, by_count[largest]


def load_run(results_dir):
    """The run's context (from its first file) and {cpus: (key count, {keys: {sort: ms}})}, fewest
    CPUs first. Exits with a message when there is nothing to draw or the files come from
    different machines."""
    context, results = read_results(results_dir, RESULT_FILE, cpu_count, "sort chart", "sort_bench_<cpus>cpu.json")
    panels = {}
    for path, benchmarks in results:
        count, kinds = sort_times(benchmarks)
        if kinds:
            panels[cpu_count(path)] = (count, kinds)
    if not panels:
        sys.exit(f"sort chart: every sort benchmark in {results_dir} failed")
    return context, panels


def ratio_label(sorts):
    """'0.42\u00d7' for the plan sort's time over its fastest peer's, or None without both."""
    peers = [ms for sort, ms in sorts.items() if sort != PLAN]
    if PLAN not in sorts or not peers:
        return None
    return f"{sorts[PLAN] / min(peers):.2f}\u00d7"


def draw(context, panels, output):
    """Writes the chart of the run to `output`, one panel per CPU count."""
    import matplotlib
    matplotlib.use("Agg")
    matplotlib.rcParams["svg.fonttype"] = "none"  # keeps labels as text in an SVG
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    names = []
    for _, kinds in panels.values():
        for sorts in kinds.values():
            names += [name for name in sorts if name not in names]
    colours = plt.get_cmap("tab10").colors
    fig, axes = plt.subplots(len(panels), 1, figsize=(12, 3.6 * len(panels) + 1.2), squeeze=False)
    group_width = 0.8
    plain = matplotlib.ticker.FuncFormatter(lambda value, _: f"{value:g}")
    for ax, (cpus, (count, kinds)) in zip(axes[:, 0], panels.items()):
        ax.set_yscale("log")
        all_ms = [ms for sorts in kinds.values() for ms in sorts.values()]
        ax.set_ylim(10 ** math.floor(math.log10(min(all_ms)) - 0.1), 10 ** (math.log10(max(all_ms)) + 0.9))
        draw_bar_groups(ax, list(kinds.values()), names, colours, group_width)
        for group, sorts in enumerate(kinds.values()):
            label = ratio_label(sorts)
            if label:
                ax.annotate(label, (group, 1), xycoords=("data", "axes fraction"), xytext=(0, -4),
                            textcoords="offset points", ha="center", va="top", fontsize=9, fontweight="bold")
        ax.set_xticks(range(len(kinds)), list(kinds), rotation=30, ha="right")  # long names side by side
        ax.yaxis.set_major_formatter(plain)
        ax.grid(axis="y", which="major", alpha=0.3)
        ax.set_axisbelow(True)
        ax.set_ylabel("ms per sort (log)")
        ax.set_title(f"{cpus} CPU{'s' if cpus != 1 else ''}, {count:,} keys", fontsize=10, loc="left")
    day = datetime.datetime.fromisoformat(context["date"]).date().isoformat()
    fig.suptitle(f"The plan sort against its peers on kinds of 32-bit keys (plan / fastest peer above each)\n"
                 f"{context['host_name']}, {context['num_cpus']} cores, {day}", fontsize=11)
    axes[-1, 0].legend(loc="upper center", bbox_to_anchor=(0.5, -0.3), ncol=len(names), frameon=False, fontsize=9)
    fig.tight_layout()
    fig.savefig(output, dpi=110)


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    context, panels = load_run(pathlib.Path(argv[1]))
    draw(context, panels, argv[2])
    print(f"sort chart: {argv[2]}")


if __name__ == "__main__":
    main(sys.argv)

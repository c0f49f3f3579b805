#!/usr/bin/env bash
# Draws one run's pass benchmarks as one chart: bash bench/chart.sh [RESULTS_DIR [OUTPUT]],
# by default bench/results/ to bench/results/chart.png (an .svg OUTPUT gives an SVG); with
# --sort, one run of bench/sort_run.sh, by default bench/results/sort/ to its chart.png.
# Draws with Debian's matplotlib under Debian's interpreter, the one that sees Debian's
# packages, and installs it when it is missing; with --no-install first, says how to get it
# and draws nothing instead.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
install=yes
if [ "${1:-}" = --no-install ]; then
    install=no
    shift
fi
script=chart.py
results="$root/bench/results"
if [ "${1:-}" = --sort ]; then
    script=sort_chart.py
    results="$results/sort"
    shift
fi
results="${1:-$results}"
output="${2:-$results/chart.png}"
python=/usr/bin/python3

if ! "$python" -c 'import matplotlib' 2>/dev/null; then
    if [ "$install" = no ]; then
        echo "chart: not drawn, needs python3-matplotlib (bash bench/chart.sh installs it and draws)"
        exit 0
    fi
    bash "$root/scripts/install-deps.sh" python3-matplotlib
fi
exec "$python" "$root/bench/$script" "$results" "$output"

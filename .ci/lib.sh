# What the flavours' checks (.ci/cuda.sh, .ci/hip.sh) share: failing, finding a check's line,
# running a program, the transcripts a run must print and the runs over the stand-in runtime.
# The sourcing script sets `root` (the project), `check_name` (its name in messages),
# `run_limit_seconds`, `build` (the build folder) and, for standin_runs, `standin_programs` (the
# stand-in programs' folder).

fail() {
    echo "$check_name: $*" >&2
    exit 1
}

# The line of the first line of `file` (under the root) that holds `text`.
line_of() {
    local line
    line="$(grep -nF -m1 -- "$2" "$root/$1" | cut -d: -f1)"
    [[ -n "$line" ]] || fail "no '$2' in $1"
    echo "$line"
}

# Runs the program $1 with the options that follow, no input and no prompt; leaves its streams in
# $out and $err and its status in $status.
run_program() {
    local program="$1"
    shift
    out="$(mktemp)" err="$(mktemp)"
    status=0
    timeout "$run_limit_seconds" "$program" "$@" --noprompt </dev/null >"$out" 2>"$err" || status=$?
}

# Fails unless the last run's status is 255 and its standard error is exactly `expected`.
expect_report() {
    [[ "$status" == 255 ]] || fail "status $status, not 255: $(cat "$err")"
    [[ "$(cat "$err")" == "$1" ]] || fail "standard error is not '$1': $(cat "$err")"
}

# Standard output of a run up to the GPU pass, with the time in place of each timing.
expected_up_to_gpu() {
    printf '%s\n' "NUM_ELEMS  = 1000000" "BLOCK_SIZE = 256" "ELEM_MIN   = 1" "ELEM_MAX   = 100000" "" "" \
        "CPU COMPUTATION:" "Processing time = <t> ms" "Number of unique elements = 99993" "" "" "GPU COMPUTATION:"
}

# Standard output of a whole run of unique_<size> with --noprompt that verifies.
expected_transcript() {
    local count=100000
    [[ "$1" == 1m ]] && count=99993
    printf '%s\n' "NUM_ELEMS  = $2" "BLOCK_SIZE = 256" "ELEM_MIN   = 1" "ELEM_MAX   = 100000" "" "" \
        "CPU COMPUTATION:" "Processing time = <t> ms" "Number of unique elements = $count" "" "" \
        "GPU COMPUTATION:" "Processing time = <t> ms" "Number of unique elements = $count" "" \
        "Verify GPU result... PASS" "" ""
}

# The last run's standard output with the time in place of each timing.
normalized_out() {
    sed -E 's/^Processing time = [0-9]+\.[0-9]{3} ms$/Processing time = <t> ms/' "$out"
}

# "a, b and c" for "a b c".
and_list() {
    local list="" item i=0
    for item in "$@"; do
        i=$((i + 1))
        (( i == 1 )) || { (( i == $# )) && list+=" and " || list+=", "; }
        list+="$item"
    done
    echo "$list"
}

# The program's kernels, one "<kernel> <device entry name>" line each, from their one list.
program_kernels() {
    sed -nE 's/^ *KERNEL\((\w+), "(\w+)", .*/\1 \2/p' "$root/src/kernels.h"
}

# Fails unless the four stand-in programs print the exact transcript that verifies on a stand-in
# device `device`, with every kernel of the kernel list checked against the compiled layout of
# `images` images and the scan's total as the run needs it; prints one line with the sort passes
# and device copies of unique_standin_10m.
standin_runs() {
    local device="$1" images="$2" size_count size trace passes copies
    for size_count in 1m:1000000 2m:2000000 5m:5000000 10m:10000000; do
        size="${size_count%:*}"
        trace="$(mktemp)"
        UNIQUE_STANDIN_DEVICES="$device" UNIQUE_STANDIN_TRACE="$trace" run_program "$standin_programs/unique_standin_$size"
        [[ "$status" == 0 && ! -s "$err" ]] || fail "unique_standin_$size on $device: status $status, $(cat "$err")"
        diff <(expected_transcript "$size" "${size_count#*:}") <(normalized_out) || fail "unique_standin_$size on $device: transcript"
        [[ "$(grep -c "parameters at the compiled offsets in $images images" "$trace")" == "$(program_kernels | wc -l)" ]] ||
            fail "unique_standin_$size: the program's kernels' layout was not checked in $images images"
        grep -qxF "scan: ${size_count#*:} elements, total $([[ $size == 1m ]] && echo 99993 || echo 100000)" "$trace" ||
            fail "unique_standin_$size on $device: scan total"
        passes="$(grep -c '^sort pass' "$trace" || true)" copies="$(grep -c '^device copy' "$trace" || true)"
        rm -f "$trace"
    done
    echo "$check_name: the four programs verify over the stand-in runtime on a $device device (unique_standin_10m: $passes sort passes, $copies device copies)"
}

# Fails unless each of the four programs names its source relative to the project, never by the
# build machine's path.
check_source_names() {
    local size texts
    for size in 1m 2m 5m 10m; do
        texts="$(strings "$build/unique_$size")"
        grep -qxF "src/unique.cu" <<<"$texts" || fail "unique_$size does not name src/unique.cu"
        ! grep -qF "$root/" <<<"$texts" || fail "unique_$size holds the build machine's path $root/"
    done
}

#!/usr/bin/env bash
# The cuda flavour's check: builds the programs and the shim test with nvcc for every major GPU
# architecture the installed nvcc supports, runs the test, and runs unique_1m end to end. On a
# machine without a usable GPU the run must stop at the first device call with the program's
# report; with a GPU it must verify. Prints one PASS or FAIL line last.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${UNIQUE_CUDA_BUILD_DIR:-$root/build-cuda}"
program="$build/unique_1m"
run_limit_seconds=120  # unique_1m takes well under a second; a run this long hangs

trap 'echo "cuda flavour: FAIL"' EXIT

fail() {
    echo "cuda.sh: $*" >&2
    exit 1
}

# The line of the first line of `file` (under the root) that holds `text`.
line_of() {
    local line
    line="$(grep -nF -m1 -- "$2" "$root/$1" | cut -d: -f1)"
    [[ -n "$line" ]] || fail "no '$2' in $1"
    echo "$line"
}

# Runs unique_1m with the given options, no input and no prompt; leaves its streams in $out and
# $err and its status in $status.
run_program() {
    out="$(mktemp)" err="$(mktemp)"
    status=0
    timeout "$run_limit_seconds" "$program" "$@" --noprompt </dev/null >"$out" 2>"$err" || status=$?
}

# Fails unless the last run's standard error is exactly one report of `check` at file(line)
# whose error text is one that a machine without a usable GPU gives.
expect_device_report() {
    local file="$1" line="$2" check="$3"
    local pattern="^${file//./\\.}\\($line\\) : $check\\(\\) Runtime API error : "
    pattern+="(CUDA driver version is insufficient for CUDA runtime version|no CUDA-capable device is detected)\\.$"
    [[ "$status" == 255 ]] || fail "status $status, not 255"
    [[ "$(wc -l <"$err")" == 1 ]] && grep -Eq "$pattern" "$err" || fail "standard error is not one $check report at $file($line): $(cat "$err")"
}

# Standard output of a run up to the GPU pass, with the time in place of each timing.
expected_up_to_gpu() {
    printf '%s\n' "NUM_ELEMS  = 1000000" "BLOCK_SIZE = 256" "ELEM_MIN   = 1" "ELEM_MAX   = 100000" "" "" \
        "CPU COMPUTATION:" "Processing time = <t> ms" "Number of unique elements = 99993" "" "" "GPU COMPUTATION:"
}

normalized_out() {
    sed -E 's/^Processing time = [0-9]+\.[0-9]{3} ms$/Processing time = <t> ms/' "$out"
}

started=$SECONDS
cmake -S "$root" -B "$build" -DUNIQUE_GPU=cuda
cmake --build "$build" -j "$(nproc)"
echo "cuda.sh: configured and built in $((SECONDS - started)) s"

ctest --test-dir "$build" --output-on-failure

for size in 1m 2m 5m 10m; do
    texts="$(strings "$build/unique_$size")"
    grep -qxF "src/unique.cu" <<<"$texts" || fail "unique_$size does not name src/unique.cu"
    ! grep -qF "$root/" <<<"$texts" || fail "unique_$size holds the build machine's path $root/"
done

if nvidia-smi -L >/dev/null 2>&1; then
    run_program
    [[ "$status" == 0 ]] || fail "status $status with a GPU: $(cat "$err")"
    grep -qxF "Verify GPU result... PASS" "$out" || fail "the GPU result does not verify"
    diff <(expected_up_to_gpu) <(normalized_out | head -n 12) || fail "unexpected output before the GPU pass"
else
    # No usable GPU: the default device choice ignores the failing device queries, so the run
    # prints everything up to the GPU pass, whose first allocation fails.
    run_program
    diff <(expected_up_to_gpu) <(normalized_out) || fail "unexpected standard output of the default run"
    expect_device_report src/unique.cu "$(line_of src/unique.cu 'cudaSafeCall(cudaMalloc(')" cudaSafeCall

    # An explicit device stops at the device count, before any output.
    run_program --device=0
    [[ ! -s "$out" ]] || fail "output with --device=0: $(cat "$out")"
    expect_device_report src/cutil_inline_runtime.h \
        "$(line_of src/cutil_inline_runtime.h 'cudaSafeCallNoSync(cudaGetDeviceCount(')" cudaSafeCallNoSync
fi

trap - EXIT
echo "cuda flavour: PASS"

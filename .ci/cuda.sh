#!/usr/bin/env bash
# The cuda flavour's check: builds the programs and the shim test with nvcc for every major GPU
# architecture the installed nvcc supports, checks the compiled kernels' resources and the
# architectures the programs embed, runs the tests, runs the four programs' own objects over the
# stand-in runtime (platform/cuda/standin) on a device of each major built and on devices the
# build has no code for, and runs unique_1m end to end over the installed runtime. On a machine
# without a usable GPU that run must stop at the first device call with the program's report;
# with a GPU it must verify. Prints one PASS or FAIL line last.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${UNIQUE_CUDA_BUILD_DIR:-$root/build-cuda}"
product="$build/unique_1m"
standin_programs="$build/platform/cuda/standin"
run_limit_seconds=120  # unique_1m takes well under a second; a run this long hangs
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
register_cap=32  # the register cap of the program's kernels (cmake/cuda.cmake)

check_name=cuda.sh
source "$root/.ci/lib.sh"

trap 'echo "cuda flavour: FAIL"' EXIT

# Fails unless the last run's standard error is exactly one report of the program's first device
# allocation saying that device `device` of capability `capability` has no code in this build.
expect_unsupported_report() {
    local device="$1" capability="$2" line
    line="$(line_of src/unique.cu 'cudaSafeCall(cudaMalloc(')"
    local expected="src/unique.cu($line) : cudaSafeCall() Runtime API error : no kernel image is available for execution on the device"
    expected+=" (device $device has compute capability $capability; this build needs $(capability_list ${expected_archs%% *}) or later"
    expected+=" and holds code for $(capability_list $expected_archs))."
    expect_report "$expected"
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

# "7.5, 8.0 and 12.0" for "sm_75 sm_80 sm_120".
capability_list() {
    local arch n capabilities=()
    for arch in "$@"; do
        n="${arch#sm_}"
        capabilities+=("${n%?}.${n: -1}")
    done
    and_list "${capabilities[@]}"
}

# The compiler's resource report of src/unique.cu, compiled for unique_1m exactly as the build
# compiles it, for every architecture of the build.
resource_report() {
    python3 - "$build/compile_commands.json" <<'PY'
import json, shlex, subprocess, sys, tempfile
entry = next(e for e in json.load(open(sys.argv[1]))
             if e["file"].endswith("src/unique.cu") and "unique_1m" in e.get("output", e["command"]))
words = shlex.split(entry["command"])
with tempfile.TemporaryDirectory() as scratch:
    words[words.index("-o") + 1] = scratch + "/unique.o"
    done = subprocess.run(words + ["--resource-usage"], cwd=entry["directory"], capture_output=True, text=True)
sys.stdout.write(done.stdout + done.stderr)
sys.exit(done.returncode)
PY
}

# Fails unless the entry functions of `report` on every architecture are exactly the program's
# kernels by their listed entry names, each using at most $register_cap registers, no stack frame
# (local memory) and no spills, and unless the report covers exactly the architectures "$@".
check_resources() {
    local report="$1"
    shift
    python3 - "$register_cap" "$*" "$(program_kernels)" <<PY || fail "kernel resources: see above"
import re, sys
cap, expected = int(sys.argv[1]), sorted(sys.argv[2].split())
kernels = {entry: name for name, entry in (line.split() for line in sys.argv[3].splitlines())}
entry, seen, bad = None, {}, [] if kernels else ["no kernels listed in src/kernels.h"]
for line in open("$report"):
    m = re.search(r"Compiling entry function '(\w+)' for '(sm_\d+)'", line)
    if m:
        entry = (kernels.get(m.group(1), m.group(1)), m.group(2))
        seen.setdefault(entry[1], set()).add(entry[0])
        continue
    if entry is None:
        continue
    m = re.search(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads", line)
    if m and any(int(v) for v in m.groups()):
        bad.append(f"{entry}: {line.strip()}")
    m = re.search(r"Used (\d+) registers", line)
    if m:
        print(f"{entry[1]:>7} {entry[0]:<20} {line.split(':', 1)[1].strip()}")
        if int(m.group(1)) > cap or "lmem" in line:
            bad.append(f"{entry}: {line.strip()} (cap {cap}, no local memory)")
for arch in sorted(seen):
    if seen[arch] != set(kernels.values()):
        bad.append(f"{arch}: entry functions {sorted(seen[arch])}, listed {sorted(kernels.values())}")
if sorted(seen) != expected:
    bad.append(f"architectures compiled {sorted(seen)}, expected {expected}")
print("\n".join(bad), file=sys.stderr)
sys.exit(1 if bad else 0)
PY
}

# The architectures of each kind ("elf": real code, "ptx") that the fat binaries inside `program`
# embed, as sm_NN, sorted and unique.
embedded_architectures() {
    local program="$1" kind="$2" section
    section="$(mktemp)"
    objcopy -O binary --only-section=.nv_fatbin "$program" "$section"
    python3 - "$section" "$kind" <<'PY'
import struct, sys
data, want = open(sys.argv[1], "rb").read(), {"ptx": 1, "elf": 2}[sys.argv[2]]
fatbin_magic, archs, at = 0xBA55ED50, set(), 0
while at + 16 <= len(data):
    magic, _, header, size = struct.unpack_from("<IHHQ", data, at)
    if magic != fatbin_magic:
        at += 8  # fat binaries are 8-byte aligned in the section
        continue
    entry = at + header
    while entry < at + header + size:
        kind, _, entry_header, payload = struct.unpack_from("<HHIQ", data, entry)
        if kind == want:
            archs.add(struct.unpack_from("<I", data, entry + 0x1c)[0])
        entry += entry_header + payload
    at += header + size
print(" ".join(f"sm_{a}" for a in sorted(archs)))
PY
    rm -f "$section"
}

# The first real architecture of each major that the installed nvcc supports: what all-major builds.
first_of_each_major() {
    nvcc --list-gpu-code | python3 -c '
import sys
firsts = {}
for arch in sys.stdin.read().split():
    n = int(arch[3:])
    firsts[n // 10] = min(firsts.get(n // 10, n), n)
print(" ".join(f"sm_{n}" for n in sorted(firsts.values())))'
}

started=$SECONDS
cmake -S "$root" -B "$build" -DUNIQUE_GPU=cuda -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
cmake --build "$build" -j "$jobs"
echo "cuda.sh: configured and built in $((SECONDS - started)) s"

expected_archs="$(first_of_each_major)"
newest="${expected_archs##* }"
report="$(mktemp)"
resource_report >"$report" || { cat "$report"; fail "the resource report's compile failed"; }
echo "cuda.sh: kernel resources (cap $register_cap registers, no local memory, no spills):"
check_resources "$report" $expected_archs
for size in 1m 2m 5m 10m; do
    [[ "$(embedded_architectures "$build/unique_$size" elf)" == "$expected_archs" ]] ||
        fail "unique_$size embeds code for $(embedded_architectures "$build/unique_$size" elf), not $expected_archs"
    [[ "$(embedded_architectures "$build/unique_$size" ptx)" == "$newest" ]] ||
        fail "unique_$size embeds PTX for $(embedded_architectures "$build/unique_$size" ptx), not $newest"
    ! readelf -d "$build/unique_$size" | grep -qE "libcudart|R(UN)?PATH" ||
        fail "unique_$size needs the shared CUDA runtime or a run path: $(readelf -d "$build/unique_$size" | grep -E 'libcudart|PATH')"
done
echo "cuda.sh: the programs embed code for $expected_archs and PTX for $newest, and link the runtime statically"

ctest --test-dir "$build" --output-on-failure

# The driverless end-to-end run: the programs over the stand-in runtime, with the real glue and
# plan layer, on a device of each major the build serves.
for device in $(for arch in $expected_archs; do n="${arch#sm_}"; echo "${n%?}.${n: -1}x40"; done); do
    standin_runs "$device" "$(wc -w <<<"$expected_archs")"
done

# Devices the build has no code for, alone and beside a supported one of the same major.
for device in 7.0 6.1; do
    UNIQUE_STANDIN_DEVICES="${device}x80" run_program "$standin_programs/unique_standin_1m"
    diff <(expected_up_to_gpu) <(normalized_out) || fail "unexpected standard output on a $device device"
    expect_unsupported_report 0 "$device"
done
UNIQUE_STANDIN_DEVICES="7.0x80,7.5x40" run_program "$standin_programs/unique_standin_1m"
expect_unsupported_report 0 7.0  # the device choice prefers the larger device of the same major
UNIQUE_STANDIN_DEVICES="7.0x80,7.5x40" run_program "$standin_programs/unique_standin_1m" --device=1 --quiet
[[ "$status" == 0 ]] && grep -qxF "Verify GPU result... PASS" "$out" || fail "--device=1 beside a 7.0 device: $(cat "$err")"
echo "cuda.sh: devices of compute capability 7.0 and 6.1 get the unsupported-device report"

# No device at all: the program's usual reports, as on a machine without a GPU. A list that no
# machine could have is refused before the program prints anything, with one line and status 2.
UNIQUE_STANDIN_DEVICES="" run_program "$standin_programs/unique_standin_1m"
diff <(expected_up_to_gpu) <(normalized_out) || fail "unexpected standard output without a stand-in device"
expect_device_report src/unique.cu "$(line_of src/unique.cu 'cudaSafeCall(cudaMalloc(')" cudaSafeCall
UNIQUE_STANDIN_DEVICES="" run_program "$standin_programs/unique_standin_1m" --device=0
[[ ! -s "$out" ]] || fail "output with --device=0 and no stand-in device: $(cat "$out")"
expect_device_report src/cutil_inline_runtime.h \
    "$(line_of src/cutil_inline_runtime.h 'cudaSafeCallNoSync(cudaGetDeviceCount(')" cudaSafeCallNoSync
for list in 7.5x0 7.5x-1 7.5x99999999999 7.5x40,; do
    UNIQUE_STANDIN_DEVICES="$list" run_program "$standin_programs/unique_standin_1m"
    [[ "$status" == 2 && ! -s "$out" && "$(wc -l <"$err")" == 1 ]] &&
        grep -qF "UNIQUE_STANDIN_DEVICES '$list' is not a comma-separated list" "$err" ||
        fail "the device list '$list': status $status, $(cat "$out" "$err")"
done
echo "cuda.sh: no stand-in device gives the program's no-device reports; impossible device lists are refused"

check_source_names

if nvidia-smi -L >/dev/null 2>&1; then
    run_program "$product"
    [[ "$status" == 0 ]] || fail "status $status with a GPU: $(cat "$err")"
    grep -qxF "Verify GPU result... PASS" "$out" || fail "the GPU result does not verify"
    diff <(expected_up_to_gpu) <(normalized_out | head -n 12) || fail "unexpected output before the GPU pass"
else
    # No usable GPU: the default device choice ignores the failing device queries, so the run
    # prints everything up to the GPU pass, whose first allocation fails.
    run_program "$product"
    diff <(expected_up_to_gpu) <(normalized_out) || fail "unexpected standard output of the default run"
    expect_device_report src/unique.cu "$(line_of src/unique.cu 'cudaSafeCall(cudaMalloc(')" cudaSafeCall

    # An explicit device stops at the device count, before any output.
    run_program "$product" --device=0
    [[ ! -s "$out" ]] || fail "output with --device=0: $(cat "$out")"
    expect_device_report src/cutil_inline_runtime.h \
        "$(line_of src/cutil_inline_runtime.h 'cudaSafeCallNoSync(cudaGetDeviceCount(')" cudaSafeCallNoSync
fi

trap - EXIT
echo "cuda flavour: PASS"

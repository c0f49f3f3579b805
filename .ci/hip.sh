#!/usr/bin/env bash
# The hip flavour's check: builds the programs and the tests with the ROCm clang for the default
# GPU processors, checks from the compiler's resource report that the program's kernels stay
# within their vector register cap with no scratch and no spills on every processor built, runs
# the tests, runs the four programs' own objects over the stand-in runtime (platform/hip/standin)
# on a device of each major built and on a device the build has no code for, and runs unique_1m
# over the installed runtime. On a machine without a usable AMD GPU that run must stop at the
# first device call with the program's report; with a GPU it must verify. Prints one PASS or FAIL
# line last.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${UNIQUE_HIP_BUILD_DIR:-$root/build-hip}"
product="$build/unique_1m"
standin_programs="$build/platform/hip/standin"
run_limit_seconds=300  # unique_10m over the stand-in takes about 10 s; a run this long hangs
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
register_cap=32  # the vector register cap of the program's kernels (cmake/hip.cmake)
unsupported=gfx1100  # a processor that this ROCm release cannot build for

check_name=hip.sh
source "$root/.ci/lib.sh"

trap 'echo "hip flavour: FAIL"' EXIT

# The compiler's resource report of src/unique.cu for one processor, compiled for unique_1m as
# the build compiles it but for that processor's device code only.
resource_report() {
    python3 - "$build/compile_commands.json" "$1" <<'PY'
import json, shlex, subprocess, sys, tempfile
entry = next(e for e in json.load(open(sys.argv[1]))
             if e["file"].endswith("src/unique.cu") and "unique_1m" in e.get("output", e["command"]))
words = [w for w in shlex.split(entry["command"]) if not w.startswith("--offload-arch=")]
with tempfile.TemporaryDirectory() as scratch:
    words[words.index("-o") + 1] = scratch + "/unique.o"
    words += ["--offload-arch=" + sys.argv[2], "--cuda-device-only", "-Rpass-analysis=kernel-resource-usage"]
    done = subprocess.run(words, cwd=entry["directory"], capture_output=True, text=True)
sys.stdout.write(done.stdout + done.stderr)
sys.exit(done.returncode)
PY
}

# Fails unless each of the program's kernels in the report of processor $2 uses at most
# $register_cap vector registers, no scratch and no spills; prints one line per kernel.
check_resources() {
    python3 - "$1" "$2" "$register_cap" "$root/src/kernels.h" <<'PY' || fail "kernel resources on $2: see above"
import re, sys
report, arch, cap = open(sys.argv[1]).read(), sys.argv[2], int(sys.argv[3])
# The program's kernels by entry name, from its kernel list.
kernels = {m.group(2): m.group(1) for m in re.finditer(r'^ *KERNEL\((\w+), "(\w+)"', open(sys.argv[4]).read(), re.M)}
if not kernels:
    sys.exit(f"no kernels listed in {sys.argv[4]}")
found, current, bad = {}, None, []
for line in report.splitlines():
    m = re.search(r"remark: Function Name: (\S+)", line)
    if m:
        current = m.group(1) if m.group(1) in kernels else None
        if current: found[current] = {}
        continue
    m = re.search(r"remark:\s+(VGPRs|AGPRs|ScratchSize \[bytes/lane\]|SGPRs Spill|VGPRs Spill): (\d+)", line)
    if current and m:
        found[current][m.group(1)] = int(m.group(2))
for mangled, name in kernels.items():
    use = found.get(mangled)
    if use is None or "VGPRs" not in use:
        bad.append(f"{arch}: no resource report of {name}")
        continue
    print(f"{arch:>8} {name:<20} VGPRs {use['VGPRs']}, scratch {use.get('ScratchSize [bytes/lane]')}, "
          f"spills {use.get('SGPRs Spill')}/{use.get('VGPRs Spill')}")
    if use["VGPRs"] > cap or use.get("ScratchSize [bytes/lane]", 1) or use.get("SGPRs Spill", 1) or use.get("VGPRs Spill", 1):
        bad.append(f"{arch}: {name} {use} (cap {cap} VGPRs, no scratch, no spills)")
if bad:
    print("\n".join(bad), file=sys.stderr)
sys.exit(1 if bad else 0)
PY
}

# The processors of the device code objects that `program` embeds, sorted as the build lists them.
embedded_processors() {
    local section
    section="$(mktemp)"
    objcopy -O binary --only-section=.hip_fatbin "$1" "$section"
    python3 - "$section" <<'PY'
import re, struct, sys
data, found, at = open(sys.argv[1], "rb").read(), set(), 0
magic = b"__CLANG_OFFLOAD_BUNDLE__"
while (at := data.find(magic, at)) >= 0:
    count, entry = struct.unpack_from("<Q", data, at + len(magic))[0], at + len(magic) + 8
    for _ in range(count):
        _, size, triple_size = struct.unpack_from("<QQQ", data, entry)
        triple = data[entry + 24:entry + 24 + triple_size].decode()
        entry += 24 + triple_size
        m = re.search(r"amdgcn-amd-amdhsa-+([^:]+)", triple)
        if m and size:
            found.add(m.group(1))
    at += len(magic)
print(" ".join(sorted(found, key=lambda p: (len(p), p))))
PY
    rm -f "$section"
}

started=$SECONDS
cmake -S "$root" -B "$build" -DUNIQUE_GPU=hip -DCMAKE_EXPORT_COMPILE_COMMANDS=ON ${UNIQUE_HIP_ARCHITECTURES:+"-DCMAKE_HIP_ARCHITECTURES=$UNIQUE_HIP_ARCHITECTURES"}
cmake --build "$build" -j "$jobs"
echo "hip.sh: configured and built in $((SECONDS - started)) s"

archs="$(sed -nE 's/^CMAKE_HIP_ARCHITECTURES:[A-Z]+=//p' "$build/CMakeCache.txt" | tr ';' ' ')"
[[ -n "$archs" ]] || fail "no CMAKE_HIP_ARCHITECTURES in the cache"
echo "hip.sh: kernel resources (cap $register_cap VGPRs, no scratch, no spills):"
for arch in $archs; do
    report="$(mktemp)"
    resource_report "$arch" >"$report" || { cat "$report"; fail "the resource report's compile for $arch failed"; }
    check_resources "$report" "$arch"
    rm -f "$report"
done
for size in 1m 2m 5m 10m; do
    embedded="$(embedded_processors "$build/unique_$size")"
    [[ "$embedded" == "$archs" ]] || fail "unique_$size embeds code for '$embedded', not '$archs'"
done
echo "hip.sh: the programs embed code for $archs"

ctest --test-dir "$build" --output-on-failure

# The driverless end-to-end run: the programs over the stand-in runtime, with the real glue and
# plan layer, on a device of the first processor of each major the build serves (gfx8, gfx9, gfx10).
images="$(wc -w <<<"$archs")"
firsts="$(for arch in $archs; do echo "${arch%??} $arch"; done | awk '!seen[$1]++ {print $2}' | xargs)"
for processor in $firsts; do
    device="${processor}x60"
    standin_runs "$device" "$images"
done

# A device the build has no code for, alone and beside a supported one.
malloc_line="$(line_of src/unique.cu 'cudaSafeCall(cudaMalloc(')"
refusal="src/unique.cu($malloc_line) : cudaSafeCall() Runtime API error : hipErrorNoBinaryForGpu"
refusal+=" (device 0 is $unsupported; this build holds code for $(and_list $archs) only)."
UNIQUE_STANDIN_DEVICES="${unsupported}x48" run_program "$standin_programs/unique_standin_1m"
diff <(expected_up_to_gpu) <(normalized_out) || fail "unexpected standard output on a $unsupported device"
expect_report "$refusal"
UNIQUE_STANDIN_DEVICES="${unsupported}x48,${firsts##* }x40" run_program "$standin_programs/unique_standin_1m"
expect_report "$refusal"  # the device choice prefers the higher major
UNIQUE_STANDIN_DEVICES="${unsupported}x48,${firsts##* }x40" run_program "$standin_programs/unique_standin_1m" --device=1 --quiet
[[ "$status" == 0 ]] && grep -qxF "Verify GPU result... PASS" "$out" || fail "--device=1 beside a $unsupported device: $(cat "$err")"
echo "hip.sh: a $unsupported device gets the report of a processor without code"

check_source_names

if [[ -e /dev/kfd ]] && rocm_agent_enumerator 2>/dev/null | grep -qv gfx000; then
    run_program "$product"
    [[ "$status" == 0 ]] || fail "status $status with a GPU: $(cat "$err")"
    grep -qxF "Verify GPU result... PASS" "$out" || fail "the GPU result does not verify"
else
    # No usable GPU: the default device choice ignores the failing device queries, so the run
    # prints everything up to the GPU pass, whose first allocation fails.
    run_program "$product"
    diff <(expected_up_to_gpu) <(normalized_out) || fail "unexpected standard output of the default run"
    expect_report "src/unique.cu($malloc_line) : cudaSafeCall() Runtime API error : hipErrorNoDevice."
    # An explicit device stops at the device count, before any output.
    run_program "$product" --device=0
    [[ ! -s "$out" ]] || fail "output with --device=0: $(cat "$out")"
    expect_report "src/cutil_inline_runtime.h($(line_of src/cutil_inline_runtime.h 'cudaSafeCallNoSync(cudaGetDeviceCount(')) : cudaSafeCallNoSync() Runtime API error : hipErrorNoDevice."
    for size in 2m 5m 10m; do
        run_program "$build/unique_$size"
        expect_report "src/unique.cu($malloc_line) : cudaSafeCall() Runtime API error : hipErrorNoDevice."
    done
    echo "hip.sh: without an AMD GPU the four programs stop with the program's report and status 255"
fi

trap - EXIT
echo "hip flavour: PASS"

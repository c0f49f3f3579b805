#!/usr/bin/env bash
# Installs what the project builds with from Debian's packages, when any of it is missing:
# the compiler, CMake, GoogleTest, Google Benchmark, Boost.Context, Highway (whose vqsort the
# emulation device's sort uses on a single worker, and a peer in the benchmarks) and IPS4o (a
# peer), plus any packages named as arguments; with UNIQUE_GPU=hip also the ROCm
# toolchain of the hip flavour (hipcc, which brings the ROCm clang and device library, the HIP
# runtime and rocPRIM). Installs nothing when all are present; needs root (or sudo) only to install.
set -euo pipefail
needed=(cmake g++ libgtest-dev libbenchmark-dev libboost-context-dev libhwy-dev libips4o-dev "$@")
[ "${UNIQUE_GPU:-}" != hip ] || needed+=(hipcc libamdhip64-dev librocprim-dev)
missing=()
for package in "${needed[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "installing: ${missing[*]}"
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"

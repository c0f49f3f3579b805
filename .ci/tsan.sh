#!/usr/bin/env bash
# The tests under ThreadSanitizer. GCC's OpenMP runtime is not instrumented, so the sanitizer
# would not see its barriers and would report every hand-over between a parallel region and its
# caller as a race; this build uses clang with LLVM's OpenMP runtime instead, whose tool
# library (archer) tells the sanitizer about OpenMP's synchronisation.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${TSAN_BUILD_DIR:-build-tsan}"
llvm_lib=/usr/lib/llvm-14/lib

bash scripts/install-deps.sh clang-14 libomp-14-dev

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUNIQUE_SANITIZE=thread \
    -DCMAKE_CXX_COMPILER=clang++-14
cmake --build "$build_dir" -j "$(nproc)"

# archer is loaded by the OpenMP runtime at start-up; the uninstrumented libraries (the C++
# runtime, GoogleTest) are left to it.
export OMP_TOOL_LIBRARIES="$llvm_lib/libarcher.so"
export TSAN_OPTIONS="ignore_noninstrumented_modules=1 halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
ctest --test-dir "$build_dir" -j8 --output-on-failure

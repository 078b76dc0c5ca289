#!/usr/bin/env bash
# Installs the dependencies, checks that the sources are formatted, builds everything with
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs all tests. Exits with the status of ctest.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$top/build/test}
jobs=${JOBS:-$(nproc)}

"$top/scripts/install-deps.sh"

# The project's own sources follow its .clang-format; scripts/format.sh formats them.
"$top/scripts/format.sh" --check

# The third-party libraries are linked shared in this tree, as in the ThreadSanitizer tree; the programs a
# user runs (the demo's Release tree, a plain build) keep their static archives.
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVODUVUVA_SANITIZE=ON -DVODUVUVA_WERROR=ON -DVODUVUVA_BUILD_TESTS=ON -DVODUVUVA_BUILD_BENCH=ON \
  -DVODUVUVA_STATIC_DEPS=OFF >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
set +e
ctest --output-on-failure -j "$jobs" --timeout 600
status=$?
exit $status

#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer in a build tree of their own and runs them; reports inside the
# third-party libraries are suppressed (scripts/tsan.supp), every other report is listed at the end.
# Not part of CI. Exits with 1 when a report remains.
#   scripts/tsan.sh [ctest -R pattern]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TSAN_BUILD_DIR:-$top/build/tsan}
jobs=${JOBS:-4}
pattern=${1:-}

"$top/scripts/install-deps.sh"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
flags="-fsanitize=thread -fno-omit-frame-pointer"
# The suppressions name the third-party libraries by their shared objects, so this tree links them
# shared (the other trees link their static archives).
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVODUVUVA_SANITIZE=OFF -DVODUVUVA_BUILD_TESTS=ON \
  -DVODUVUVA_STATIC_DEPS=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
  -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs"

reports="$build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Each process writes its reports to a file of its own; the tests go on after a report.
export TSAN_OPTIONS="suppressions=$top/scripts/tsan.supp:halt_on_error=0:second_deadlock_stack=1:log_path=$reports/tsan"
# ThreadSanitizer runs a signal's handler at once only while the thread is inside a call that it counts
# as blocking (poll, a condition wait, sigwaitinfo...); otherwise it keeps the signal until the thread
# leaves the next call that it intercepts. The module's own signals are taken with sigwaitinfo and are
# not affected, but a pause holds each thread with a signal of its own: a thread that waits in a read()
# that libc makes internally (std::getline on standard input), or for a mutex that a held thread has
# taken (pthread_mutex_lock is intercepted, but not as a blocking call), is held only once that call
# returns. These two tests watch the threads of a paused module be held at such moments, so they cannot
# pass under it (they pass in the normal and the sanitizer builds).
left_out='^(SignalsDuringARun\.PauseHoldsTheHooksOwnWorkUntilContinue|SignalsDuringARun\.PauseHoldsEveryThreadAlsoOnesStartedAsItBegins)$'
cd "$build"
set +e
if [[ -n "$pattern" ]]; then
  ctest --output-on-failure -j "$jobs" --timeout 900 -R "$pattern" -E "$left_out"
else
  ctest --output-on-failure -j "$jobs" --timeout 900 -E "$left_out"
fi
status=$?
set -e

shopt -s nullglob
files=("$reports"/tsan*)
if [[ ${#files[@]} -eq 0 ]]; then
  echo "ThreadSanitizer: no report"
  exit $status
fi
echo "ThreadSanitizer reports (${#files[@]} processes), one line per report:"
grep -h "^SUMMARY: ThreadSanitizer" "${files[@]}" | sort | uniq -c | sort -rn
exit 1

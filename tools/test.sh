#!/usr/bin/env bash
# The test command: installs what is needed, builds and runs the tests inside a virtual X server.
#   tools/test.sh           1. the whole suite under the address and undefined-behaviour
#                              sanitizers (build-asan)
#                           2. the threaded tests (transfer, install thread, engine, IPC) under the
#                              thread sanitizer, without the UI (build-tsan)
#   tools/test.sh --plain   first the whole suite without sanitizers as well (build/)
# Builds come first, then the short thread-sanitizer run, then the whole suite, so that the
# output ends with the whole suite's ctest summary. Stops at the first failing stage, with its
# status. Sanitizer suppressions: tests/sanitizers/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

plain=0
for argument in "$@"; do
  case "$argument" in
    --plain) plain=1 ;;
    *) echo "usage: tools/test.sh [--plain]" >&2; exit 2 ;;
  esac
done

tools/install-deps.sh

jobs=$(nproc)
# Let ccache reuse objects between clones of the project in different folders.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
supp="$root/tests/sanitizers"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0:strict_string_checks=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"

# The tests that run work on threads of their own: transfer and downloader, install thread,
# engine, IPC layer.
tsan_targets=(transfer_tests install_thread_tests engine_tests ipc_tests)

timed() {
  local label=$1
  shift
  local start=$SECONDS
  "$@"
  echo "== $label: $((SECONDS - start)) s"
}

run_suite() {
  # GUI and end-to-end tests need a display.
  (cd "$1" && shift && xvfb-run -a -s "-screen 0 1024x768x24" ctest --output-on-failure -j"$jobs" --timeout 600 "$@")
}

if [ "$plain" = 1 ]; then
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  timed "plain build" cmake --build "$root/build" -j"$jobs"
  (
    unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
    timed "plain suite" run_suite "$root/build"
  )
fi

cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_SANITIZE=address \
  -DUPDATER_BUILD_BENCH=OFF >/dev/null
timed "address+undefined build" cmake --build "$root/build-asan" -j"$jobs"

cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_SANITIZE=thread \
  -DUPDATER_BUILD_UI=OFF -DUPDATER_BUILD_BENCH=OFF >/dev/null
timed "thread build" cmake --build "$root/build-tsan" -j"$jobs" --target "${tsan_targets[@]}"

# Only the targets built above have their tests listed; the others appear as *_NOT_BUILT.
timed "thread suite" run_suite "$root/build-tsan" -E '_NOT_BUILT$'

run_suite "$root/build-asan"

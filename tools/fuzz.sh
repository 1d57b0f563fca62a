#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, address+undefined sanitizers) in build-fuzz and runs each
# for a bounded time. Not part of the test command.
#   tools/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]     (default 60 s, every target)
# Seeds come from fuzz/corpus/<target>; the growing corpus stays in build-fuzz/corpus/<target>,
# crashes land in build-fuzz/artifacts/<target>/. Exits non-zero when any target found a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-${FUZZ_SECONDS:-60}}
shift || true
build="$root/build-fuzz"
all_targets=(command_line product_description confirm_file plist scanner http_response)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=("${all_targets[@]}"); fi

cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_SANITIZE=address -DUPDATER_BUILD_FUZZ=ON \
  -DUPDATER_BUILD_UI=OFF -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target $(printf 'fuzz_%s ' "${targets[@]}")

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target/"
  mkdir -p "$corpus" "$artifacts"
  echo "== fuzz_$target for ${seconds}s"
  if ! "$build/fuzz/fuzz_$target" "$corpus" "$root/fuzz/corpus/$target" \
      -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="$artifacts" -print_final_stats=1 >"$build/fuzz_$target.log" 2>&1; then
    failed+=("$target")
    tail -n 60 "$build/fuzz_$target.log"
  else
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|cov:' "$build/fuzz_$target.log" | tail -n 3
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "crashes found by: ${failed[*]} (see $build/artifacts/)"
  exit 1
fi
echo "no crash found"

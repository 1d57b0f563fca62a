#!/usr/bin/env bash
# Builds the benchmarks without sanitizers (build-bench) and prints the figures of the README's
# "Benchmarks" table in one run:
#   download and verify against curl + md5sum (bench/transfer), 64 MiB and 1 GiB;
#   resume at 90 % against a fresh download, the updater's peak memory over a 1 GiB update and
#   its time to show the window (bench/endtoend).
#   tools/bench.sh [SIZE_MIB]      (default 1024; needs about 4 x SIZE_MIB free in /tmp)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
size=${1:-1024}
build="$root/build-bench"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target transfer_download_bench endtoend_bench

echo "== download and verify (bench/transfer)"
"$build/bin/transfer_download_bench" --sizes-mib "64,$size"
echo "== end to end (bench/endtoend)"
xvfb-run -a -s "-screen 0 1024x768x24" "$build/bin/endtoend_bench" --size-mib "$size"

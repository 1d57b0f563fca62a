#!/usr/bin/env bash
# The test command: installs what is needed, configures, builds and runs every test.
#   tools/test.sh            plain build in build/
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

tools/install-deps.sh

jobs=$(nproc)
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" -j"$jobs"

cd "$root/build"
# GUI and end-to-end tests need a display: run the suite inside a virtual X server.
xvfb-run -a -s "-screen 0 1024x768x24" ctest --output-on-failure -j"$jobs" --timeout 600

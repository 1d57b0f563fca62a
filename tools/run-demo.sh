#!/usr/bin/env bash
# Runs a real update on this machine, in one command:
#   tools/run-demo.sh [--channel CHANNEL]
#
# Installs the packages the build needs, builds the updater, its install helper and the sample
# resources server in build/, installs the Demo Product 1.0 in a scratch folder, publishes its
# release 2.0 (a zip and its description) on the sample server on a free loopback port, and runs
#   updater --product-sku korvane-demo --server http://127.0.0.1:PORT -- <the Demo Product>
# The "Auto Update" window downloads, verifies and installs the release, then relaunches the
# Demo Product, which shows its new version. Without a display the window runs inside a virtual
# X server (xvfb-run) and a screenshot of it is saved.
#
# --channel beta asks for the release channel "beta" (release 2.1) through the updater's
# --affinity option.
# Environment: BUILD_DIR (default: build/ of this tree), KORVANE_DEMO_DIR (default:
# /tmp/korvane-demo), KORVANE_DEMO_RATE (download pace in bytes per second, default 1000000),
# KORVANE_UPDATER_LOG (any value: the updater writes its log to the terminal).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
demo=${KORVANE_DEMO_DIR:-/tmp/korvane-demo}
rate=${KORVANE_DEMO_RATE:-1000000}
sku=korvane-demo
download_folder=/tmp/Korvane            # the updater's download folder
update_dir=$download_folder/KorvaneDemo # where a demo release unpacks

channel=""
while [ $# -gt 0 ]; do
  case "$1" in
    --channel) [ $# -ge 2 ] || { echo "--channel needs a name" >&2; exit 2; }; channel=$2; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "Unknown option: $1 (try --help)" >&2; exit 2 ;;
  esac
done
case "$channel" in
  ""|beta) ;;
  *) echo "The demo publishes the channel \"beta\" only" >&2; exit 2 ;;
esac

step() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }

step "Installing the packages the build needs"
"$root/tools/install-deps.sh"

step "Building the updater, its install helper and the sample resources server in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(updater sample-resources-server)
if cmake --build "$build" --target help 2>/dev/null | grep -q 'com\.Korvane\.InstallHelper'; then
  targets+=(com.Korvane.InstallHelper)
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
updater=$build/bin/updater
server=$build/bin/sample-resources-server

step "Installing the Demo Product 1.0 in $demo/app"
rm -rf "$demo"
app=$demo/app
mkdir -p "$app/versions/1.0" "$demo/release/files" "$demo/staging"
sed "s/@VERSION@/1.0/" "$root/tools/demo/product/demo-product.sh.in" >"$app/versions/1.0/demo-product.sh"
sed -e "s|@APP_DIR@|$app|g" -e "s|@UPDATE_DIR@|$update_dir|g" "$root/tools/demo/launcher.sh.in" >"$app/korvane-demo"
chmod +x "$app/korvane-demo"
"$app/korvane-demo"

step "Publishing its releases (2.0, and 2.1 on the channel beta) in $demo/release"
cp -R "$root/tools/demo/release/." "$demo/release/"
for version in 2.0 2.1; do
  folder=$demo/staging/KorvaneDemo/$version
  mkdir -p "$folder"
  sed "s/@VERSION@/$version/" "$root/tools/demo/product/demo-product.sh.in" >"$folder/demo-product.sh"
  # Some weight, so that the download can be watched.
  head -c 3000000 /dev/urandom >"$folder/media.bin"
  (cd "$demo/staging" && zip -q -r "$demo/release/files/KorvaneDemo-$version.zip" "KorvaneDemo/$version")
done
rm -rf "$demo/staging"
# A previous demo's download and extracted release would short-cut this one.
rm -rf "$update_dir" "$download_folder"/KorvaneDemo-2.*.zip*

step "Starting the sample resources server"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    echo "Sample resources server stopped (its log: $demo/server.log)"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
"$server" --root "$demo/release" --port 0 --rate "$rate" >"$demo/server.log" 2>&1 &
server_pid=$!
base=""
for _ in $(seq 1 100); do
  base=$(sed -n 's/^Listening on //p' "$demo/server.log")
  [ -n "$base" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$base" ]; then
  echo "The sample resources server did not start:" >&2
  cat "$demo/server.log" >&2
  exit 1
fi
echo "Serving $demo/release at $base"

command=("$updater" --product-sku "$sku" --server "$base")
[ -n "$channel" ] && command+=(--affinity "$channel")
command+=(-- "$app/korvane-demo")

step "Updating: ${command[*]}"
expected=2.0
[ "$channel" = beta ] && expected=2.1
set +e
if [ -n "${DISPLAY:-}" ]; then
  echo "Watch the \"Auto Update\" window: it downloads, verifies and installs $expected, then relaunches the product."
  "${command[@]}" 2>&1 | tee "$demo/updater.out"
  status=${PIPESTATUS[0]}
else
  echo "No display (DISPLAY is not set): the window runs inside a virtual X server (xvfb-run), so you"
  echo "will not see it; a screenshot taken during the update is saved as $demo/window.png."
  # Inside the virtual server: start the update, photograph the window once it shows, wait.
  KORVANE_DEMO_SHOT=$demo/window.png xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    "$@" & pid=$!
    sleep 1.5
    command -v import >/dev/null && import -window root "$KORVANE_DEMO_SHOT" 2>/dev/null
    wait "$pid"' update "${command[@]}" 2>&1 | tee "$demo/updater.out"
  status=${PIPESTATUS[0]}
fi
set -e

if grep -q "Demo Product version $expected" "$demo/updater.out"; then
  step "Done: the updater installed $expected and relaunched the Demo Product, which now shows \"Demo Product version $expected\"."
  echo "Run it again with: $app/korvane-demo"
  exit 0
fi
step "The Demo Product did not come back in version $expected (updater exit status $status)."
echo "The server's log ($demo/server.log):"
tail -n 20 "$demo/server.log"
echo "Run again with KORVANE_UPDATER_LOG=1 to see the updater's log."
exit 1

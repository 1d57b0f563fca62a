#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need. Idempotent: does
# nothing when everything is there already.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ccache git
  libpoco-dev libboost-all-dev librapidxml-dev libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  juce-modules-source
  libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev libfreetype-dev libfontconfig1-dev
  xvfb xauth imagemagick curl zip unzip util-linux procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

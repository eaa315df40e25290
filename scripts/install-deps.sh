#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the client need.
# Quiet and quick when everything is there already.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev clang-format
  qt6-base-dev libgl-dev
  libcurl4-openssl-dev libssl-dev libgmime-3.0-dev libsodium-dev libjpeg62-turbo-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  dovecot-pop3d python3 python3-aiosmtpd openssl
  xvfb x11vnc xauth x11-utils xdotool imagemagick fonts-dejavu-core
  time
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}" >/dev/null

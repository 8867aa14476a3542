#!/usr/bin/env bash
# Installs the Debian packages one use of the checkout needs. Safe to run again: apt-get update
# runs once, and only when something is missing.
#
#   scripts/setup.sh run       building and running the relay (scripts/run.sh)
#   scripts/setup.sh package   that, and building the Debian packages for amd64 and arm64
#                              (scripts/package.sh)
#   scripts/setup.sh test      all of the above, and the tests' peers, the fuzzers, the
#                              benchmarks and the systemd container (scripts/test.sh; the
#                              default)
#   scripts/setup.sh windows   cross-building for Windows and running it under Wine
#                              (scripts/windows.sh)
set -euo pipefail

set_name=${1:-test}

run=(
  # build
  g++ cmake ninja-build pkgconf git ccache
  libssl-dev libssh-dev libcurl4-openssl-dev nlohmann-json3-dev
  # JetKVM pictures: GStreamer's webrtcbin, opened at run time by the capture process only, and
  # ffmpeg, which turns a frame into a JPEG
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-good gstreamer1.0-plugins-base
  gstreamer1.0-nice libnice10 ffmpeg
)
# The arm64 build links against arm64 copies of the libraries (multiarch).
package=(
  dpkg-dev lintian binutils crossbuild-essential-arm64
  libssl-dev:arm64 libssh-dev:arm64 libcurl4-openssl-dev:arm64 libstdc++6:arm64 libgcc-s1:arm64
)
# MinGW's posix thread variant (the win32 one has no std::thread), Wine, and dpkg-source for
# the libraries' Debian source packages.
windows=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64 mingw-w64-tools wine64
  dpkg-dev cmake ninja-build nlohmann-json3-dev ccache
)
test=(
  libgtest-dev libgmock-dev libbenchmark-dev
  # the arm64 tests, run under emulation
  libgtest-dev:arm64 libgmock-dev:arm64 qemu-user-static
  # fuzz targets: clang 16 (C++20) with its sanitizer runtimes, and llvm-16 for the
  # symbolizer that names the frames of a finding
  clang-16 libclang-rt-16-dev llvm-16
  # benchmarks only: the reference QR encoder the product's own is measured against
  libqrencode-dev linux-perf
  # test peers
  openssh-server openssh-client mosquitto mosquitto-clients python3 python3-websockets
  python3-cryptography python3-paho-mqtt python3-aiortc
  zbar-tools qrencode iproute2 procps openssl curl
  # systemd-analyze checks the unit that relay install writes; the systemd tests boot a
  # Debian root made by debootstrap in a systemd-nspawn container
  systemd systemd-container debootstrap
)

case $set_name in
  run) packages=("${run[@]}") ;;
  package) packages=("${run[@]}" "${package[@]}") ;;
  test) packages=("${run[@]}" "${package[@]}" "${test[@]}") ;;
  windows) packages=("${windows[@]}") ;;
  *)
    echo "usage: scripts/setup.sh [run|package|test|windows]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing packages: ${missing[*]}; run this script as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  if [[ " ${missing[*]}" == *:arm64* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# sshd refuses to start without its privilege-separation directory.
if [[ $set_name == test && $(id -u) -eq 0 ]]; then mkdir -p /run/sshd; fi

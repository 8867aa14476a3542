#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again:
# apt-get update runs once, and only when something is missing.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkgconf git ccache
  libssl-dev libssh-dev libcurl4-openssl-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # JetKVM pictures: GStreamer's webrtcbin, opened at run time by the capture process only
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-good gstreamer1.0-plugins-base
  gstreamer1.0-nice libnice10
  # fuzz targets: clang 16 (C++20) with its sanitizer runtimes, and llvm-16 for the
  # symbolizer that names the frames of a finding
  clang-16 libclang-rt-16-dev llvm-16
  # benchmarks only: the reference QR encoder the product's own is measured against
  libqrencode-dev linux-perf
  # test peers
  openssh-server openssh-client mosquitto mosquitto-clients python3 python3-websockets
  python3-cryptography python3-paho-mqtt python3-aiortc
  zbar-tools qrencode ffmpeg iproute2 procps openssl curl
  # systemd-analyze checks the unit that relay install writes
  systemd
)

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
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# sshd refuses to start without its privilege-separation directory.
if [[ $(id -u) -eq 0 ]]; then mkdir -p /run/sshd; fi

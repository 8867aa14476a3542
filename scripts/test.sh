#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test; then the same tests built with
# AddressSanitizer and UndefinedBehaviorSanitizer. Exits non-zero on any failure.
# VANTORIC_SKIP_SANITIZE=1 skips the second build.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$(nproc)"
if [[ "${VANTORIC_SKIP_SANITIZE:-0}" != 1 ]]; then
  ./scripts/build.sh build-asan -DVANTORIC_SANITIZE=ON
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$(nproc)"
fi

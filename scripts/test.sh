#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test. Exits non-zero on any failure.
# VANTORIC_SANITIZE_TESTS=1 also builds the tests with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$(nproc)"
if [[ "${VANTORIC_SANITIZE_TESTS:-0}" == 1 ]]; then
  ./scripts/build.sh build-asan -DVANTORIC_SANITIZE=ON
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$(nproc)"
fi

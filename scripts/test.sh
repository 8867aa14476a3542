#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test. Exits non-zero on any failure.
# The tests run three times: plain (build-test/), with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/) and with ThreadSanitizer (build-tsan/); then every fuzz target runs for 30 s.
# VANTORIC_SANITIZE_TESTS=0 skips the sanitizer builds, VANTORIC_TSAN_TESTS=0 only the
# ThreadSanitizer one, VANTORIC_SYSTEMD_TESTS=0 the packages and the systemd tests,
# VANTORIC_ARM64_TESTS=0 only the arm64 unit tests,
# VANTORIC_FUZZ_SECONDS=0 the fuzzing. Before them the Windows form is cross-built and its tests
# run under Wine (scripts/windows.sh test), so the Linux tests that run vantoric.exe find it;
# VANTORIC_WINDOWS_TESTS=0 leaves that out. Each stage prints how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."

stage() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "test.sh: $name took $((SECONDS - start)) s"
}

stage setup ./scripts/setup.sh test
if [[ "${VANTORIC_WINDOWS_TESTS:-1}" == 1 ]]; then
  stage windows ./scripts/windows.sh test
fi
# A folder of its own: build/ is run.sh's, configured without the tests. The tests are still
# asked for by name, and a build folder without tests fails ctest instead of passing with none
# run.
stage "plain build" ./scripts/build.sh build-test -DVANTORIC_TESTS=ON
stage "plain tests" ctest --test-dir build-test --output-on-failure --no-tests=error -j "$(nproc)"
# -O1 with line tables: enough for the sanitizers' reports, and quicker to build than -O2 -g.
# At -O1 GCC 12 takes std::regex's own code for a use of uninitialised memory; the plain build
# keeps that warning.
san=(-DVANTORIC_TESTS=ON -DCMAKE_BUILD_TYPE=Debug
  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1 -Wno-maybe-uninitialized")
# The tests named Windows* drive the Windows build under Wine, which no sanitizer instruments:
# the plain run has them. (Under ThreadSanitizer the service test's phone once found nothing
# listening in its namespace, which the plain run never showed.)
wine_tests='^Windows'
if [[ "${VANTORIC_SANITIZE_TESTS:-1}" == 1 ]]; then
  stage "asan build" ./scripts/build.sh build-asan -DVANTORIC_SANITIZE=ON "${san[@]}"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    stage "asan tests" ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$(nproc)" \
    -E "$wine_tests"
fi
if [[ "${VANTORIC_SANITIZE_TESTS:-1}" == 1 && "${VANTORIC_TSAN_TESTS:-1}" == 1 ]]; then
  stage "tsan build" ./scripts/build.sh build-tsan -DVANTORIC_TSAN=ON "${san[@]}"
  # The relay and the other programs the tests start are build-tsan's and inherit this.
  # Uninstrumented system libraries (GStreamer and its closure in the capture process) are not
  # checked: their synchronisation is invisible to ThreadSanitizer.
  TSAN_OPTIONS="ignore_noninstrumented_modules=1 halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
    stage "tsan tests" ctest --test-dir build-tsan --output-on-failure --no-tests=error -j "$(nproc)" \
    -E "$wine_tests"
fi
# The Debian packages, then relay install, the amd64 package and the arm64 program under a real
# systemd in a container (scripts/systemd-test.sh); VANTORIC_SYSTEMD_TESTS=0 leaves them out.
if [[ "${VANTORIC_SYSTEMD_TESTS:-1}" == 1 ]]; then
  stage packages ./scripts/package.sh all
  # The tests cross-built for arm64, so those that need no outside program run under
  # emulation; VANTORIC_ARM64_TESTS=0 leaves them out. Built with the package's flags, so the
  # program's objects come out of ccache from the arm64 package just built and only the tests
  # compile anew.
  if [[ "${VANTORIC_ARM64_TESTS:-1}" == 1 ]]; then
    pkgflags="$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS) \
$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)"
    stage "arm64 tests build" ./scripts/build.sh build-arm64-test \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/packaging/aarch64-linux-gnu.cmake" -DCMAKE_BUILD_TYPE=None \
      "-DCMAKE_CXX_FLAGS=$pkgflags" -DVANTORIC_TESTS=ON
  fi
  stage "systemd tests" ./scripts/systemd-test.sh build-test
fi
if [[ "${VANTORIC_FUZZ_SECONDS:-30}" != 0 ]]; then
  stage fuzzing ./scripts/fuzz.sh "${VANTORIC_FUZZ_SECONDS:-30}"
fi
echo "test.sh: all stages took $SECONDS s"

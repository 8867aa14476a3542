#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for the given number
# of seconds (default 30). Exits non-zero when a target finds a crash, a leak, undefined
# behaviour or an input slower than 10 s.
#
# Each target starts from its seeds in fuzz/corpus/<target>/ and keeps what it learns in
# build-fuzz/corpus/<target>/, so later runs go on from there. Findings are written to
# build-fuzz/findings/<target>/ (crash-*, leak-*, timeout-*); rerun one with
# build-fuzz/fuzz_<target> FILE. FUZZ_TARGETS="relay mqtt" runs only those targets;
# FUZZ_FLAGS adds libFuzzer flags, e.g. FUZZ_FLAGS="-jobs=4 -workers=4".
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
./scripts/setup.sh test
./scripts/build.sh build-fuzz -DCMAKE_CXX_COMPILER=clang++-16 -DVANTORIC_FUZZ=ON \
  -DVANTORIC_TESTS=OFF
# clang 16 writes DWARF 5, which only its own symbolizer reads.
symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer
targets=${FUZZ_TARGETS:-$(cd fuzz/corpus && echo *)}
failed=()
for t in $targets; do
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/findings/$t"
  echo "fuzz: $t for ${seconds}s"
  # New inputs go to the first directory, so the seeds in the tree stay as they are.
  # shellcheck disable=SC2086
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp" ASAN_SYMBOLIZER_PATH="$symbolizer" \
    "build-fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/findings/$t/" ${FUZZ_FLAGS:-} \
    "build-fuzz/corpus/$t" "fuzz/corpus/$t" >"build-fuzz/fuzz_$t.log" 2>&1; then
    tail -n 60 "build-fuzz/fuzz_$t.log"
    failed+=("$t")
  fi
  grep -E '^stat::number_of_executed_units|^stat::new_units_added' "build-fuzz/fuzz_$t.log" |
    sed "s/^/fuzz: $t: /" || true
done
if ((${#failed[@]})); then
  echo "fuzz: findings in: ${failed[*]} (see build-fuzz/findings/)" >&2
  exit 1
fi

#!/usr/bin/env bash
# The sanitizer build: compiles the C++ tests and the fuzz targets (only what runs here: not the program, nor the
# benchmarks) with clang under AddressSanitizer and UndefinedBehaviorSanitizer in its own folder, runs the C++
# tests there (unless only fuzzing is asked), then runs each fuzz target from its committed seeds for
# FUZZ_SECONDS seconds.
#   scripts/run-sanitized.sh [build folder] [all|fuzz]
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-san}
mode=${2:-all}
seconds=${FUZZ_SECONDS:-10}
cd "$here"

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DTEKO_SANITIZE=ON ${CMAKE_FLAGS:-} >/dev/null || exit 1
targets=(teko_fuzz_targets)
[ "$mode" = all ] && targets+=(teko_cpp_tests)
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "${targets[@]}" || exit 1

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fail=0
if [ "$mode" = all ]; then
  echo "=== C++ (ctest, ASan + UBSan)"
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || fail=1
fi

echo "=== Fuzz (${seconds} s each)"
for bin in "$build"/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin" _fuzz)
  seeds="$here/tests/fuzz/seeds/$name"
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  # New inputs go to the build's corpus; the committed seeds are only read. Findings land in the build folder.
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/fuzz-" "$corpus" "$seeds" >"$build/fuzz-$name.log" 2>&1; then
    echo "  ok    $name ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-$name.log" | grep -o '[0-9]*$') ejecuciones)"
  else
    echo "  FALLO $name"; tail -40 "$build/fuzz-$name.log"; fail=1
  fi
done
# The page's side: device lines through the device client and the profile, state and hash readers.
if out=$(node tests/fuzz/web_lines_fuzz.mjs "$seconds" 2>&1); then
  echo "  ok    web_lines (${out##*] })"
else
  echo "  FALLO web_lines"; echo "$out" | tail -60; fail=1
fi
exit $fail

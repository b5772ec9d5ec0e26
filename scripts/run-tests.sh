#!/usr/bin/env bash
# Runs every test suite and prints one summary at the end; exits non-zero when any suite failed.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
export TEKO_BUILD_DIR="$build"
cd "$here"

declare -a names results
run_suite() {
  local name=$1; shift
  echo "=== $name"
  "$@"
  local rc=$?
  names+=("$name"); results+=("$rc")
}

run_suite "C++ (ctest)" ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

# Web suites: node's runner over each folder that has test files. A hung test fails after 10 minutes
# instead of holding the run. Node's runner (20) applies --test-timeout to each test file as a whole (the tests
# within a file get no bound of their own), so a file's tests together must stay well under 10 minutes on a busy
# machine too: a long file is split by what it tests.
for suite in web browser fullstack; do
  files=$(find "tests/$suite" -name '*.test.js' -o -name '*.test.mjs' 2>/dev/null | sort)
  [ -n "$files" ] || continue
  # Suites that drive a real window run under a virtual X display.
  if [ "$suite" = fullstack ]; then
    run_suite "$suite" xvfb-run -a -s "-screen 0 1920x1080x24" node --test --test-timeout=600000 --test-concurrency=1 $files
  else
    run_suite "$suite" node --test --test-timeout=600000 $files
  fi
done

echo
echo "=== Resumen"
fail=0
for i in "${!names[@]}"; do
  if [ "${results[$i]}" -eq 0 ]; then echo "  ok    ${names[$i]}"; else echo "  FALLO ${names[$i]}"; fail=1; fi
done
exit $fail

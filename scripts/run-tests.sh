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
#
# How many files run side by side: node's own choice (one less than the cores) for the web and browser suites,
# but two on a machine of two cores, where its choice of one leaves a core idle. The full-stack files drive the
# real program and mostly wait on it: each starts an X display of its own (TEKO_OWN_DISPLAY, see
# tests/fullstack/support/teko.js), with its own data and runtime folders per test, so that two run side by side
# (more would crowd a small machine: each holds a program, its web process and the virtual devices).
cores=$(nproc)
jobs_web=${TEKO_WEB_JOBS:-$(( cores > 2 ? cores - 1 : 2 ))}
jobs_browser=${TEKO_BROWSER_JOBS:-$(( cores > 2 ? cores - 1 : 2 ))}
jobs_fullstack=${TEKO_FULLSTACK_JOBS:-2}
for suite in web browser fullstack; do
  files=$(find "tests/$suite" -name '*.test.js' -o -name '*.test.mjs' 2>/dev/null | sort)
  [ -n "$files" ] || continue
  jobs_var="jobs_$suite"
  if [ "$suite" = fullstack ]; then
    run_suite "$suite" env TEKO_OWN_DISPLAY=1 node --test --test-timeout=600000 --test-concurrency="${!jobs_var}" $files
  else
    run_suite "$suite" node --test --test-timeout=600000 --test-concurrency="${!jobs_var}" $files
  fi
done

echo
echo "=== Resumen"
fail=0
for i in "${!names[@]}"; do
  if [ "${results[$i]}" -eq 0 ]; then echo "  ok    ${names[$i]}"; else echo "  FALLO ${names[$i]}"; fail=1; fi
done
exit $fail

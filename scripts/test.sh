#!/usr/bin/env bash
# Builds Quill Nest and runs every test: unit tests, desktop tests inside a private
# desktop session, the unit tests again under ASan + UBSan, a smoke run of the benchmarks, and the
# cloud service's checks against a fresh development service (scripts/with-cloud-service.sh).
# The last line says PASSED or FAILED; the exit status is non-zero on any failure.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

"$root/scripts/bootstrap.sh" || { echo "quill-nest tests: FAILED (bootstrap)"; exit 1; }

# Unit tests are independent processes (each case its own), mostly start-up bound: one per core.
jobs="$(nproc)"

# CPU seconds (user + system) of the waited-for children so far, from the shell's `times`.
cpu_file="$(mktemp)"
# Sets `cpu`; called directly, never inside $(...), so that `times` reports this shell's children.
children_cpu() {
  times >"$cpu_file"
  cpu="$(awk 'END { t = 0; for (i = 1; i <= 2; i++) { split($i, a, /[ms]/); t += a[1] * 60 + a[2] } printf "%.0f", t }' "$cpu_file")"
}

failed=()
# What failed inside ctest steps, printed again at the end: CI shows only the tail of the log.
report_file="$(mktemp)"
trap 'rm -f "$cpu_file" "$report_file"' EXIT
# Appends the failed tests of the last ctest run in build dir $1 and the failure lines of each.
ctest_report() {
  local log="$1/Testing/Temporary/LastTest.log"
  [[ -f "$log" ]] || return 0
  awk '
    / Testing: / { name = $3; n = 0; out = "" }
    /^\[  FAILED  \]|Failure$|^ *(Expected|Which is|Value of|Actual)|error:|Timeout|Segmentation|Abort|Sanitizer/ {
      if (n < 12) { out = out "    " $0 "\n"; n++ }
    }
    /^Test Failed\.|^Test Failed/ || /^Test Passed\./ {
      if ($0 !~ /Passed/) printf "  %s\n%s", name, out
      name = ""; out = ""; n = 0
    }
  ' "$log" >>"$report_file"
}
step() {
  local name="$1"
  shift
  echo "==> $name"
  local started=$SECONDS status=0 cpu cpu_before
  children_cpu
  cpu_before=$cpu
  "$@" || status=$?
  children_cpu
  echo "<== $name: $((SECONDS - started)) s, CPU $((cpu - cpu_before)) s$( ((status)) && echo ", FAILED")"
  if ((status)); then
    failed+=("$name")
    case "$name" in
      *"(release)"*) ctest_report "$root/build/release" ;;
      *"(asan)"*) ctest_report "$root/build/asan" ;;
    esac
    return 1
  fi
}

# Sanitizers must not stop at the first leak report inside a system library we do not own.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"

if step "configure (release)" cmake --preset release && step "build (release)" cmake --build --preset release; then
  step "unit tests (release)" ctest --preset release -L unit --no-tests=error --parallel "$jobs"
  step "desktop tests (release)" "$root/scripts/with-cloud-service.sh" "$root/scripts/desktop-session.sh" ctest --preset release -L desktop --no-tests=error
  step "benchmarks (smoke run)" "$root/scripts/bench.sh" --smoke
  step "cloud service (type check, tests, load smoke, TLS)" \
    "$root/scripts/with-cloud-service.sh" "$root/cloud-service/scripts/check.sh"
fi
step "cloud service scripts" "$root/cloud-service/test/scripts-test.sh"
if step "configure (asan)" cmake --preset asan && step "build (asan)" cmake --build --preset asan --target headless_tests; then
  step "unit tests (asan)" ctest --preset asan -L unit --no-tests=error --parallel "$jobs"
  step "service tests (asan)" "$root/scripts/with-cloud-service.sh" ctest --preset asan -L service --no-tests=error
fi

if [[ -f "$root/app/web/package.json" ]]; then
  step "page tests (Vitest + Chromium)" npm --prefix "$root/app/web" run test:ci
fi

if ((${#failed[@]})); then
  if [[ -s "$report_file" ]]; then
    echo "failed tests:"
    cat "$report_file"
  fi
  echo "quill-nest tests: FAILED (${failed[*]})"
  exit 1
fi
echo "quill-nest tests: PASSED"

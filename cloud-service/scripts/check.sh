#!/usr/bin/env bash
# The service's part of the test command, run inside scripts/with-cloud-service.sh: type check,
# the test files one at a time and the load smoke run. The C++ checks labelled "service" run
# once, in the sanitizer build (scripts/test.sh).
set -uo pipefail

dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
root="$(cd "$dir/.." && pwd)"
failed=()

npm --prefix "$dir" run --silent typecheck || failed+=("type check")
npm --prefix "$dir" test || failed+=("tests")
npm --prefix "$dir" run --silent load -- --smoke || failed+=("load smoke")

if ((${#failed[@]})); then
  echo "cloud service checks failed: ${failed[*]}" >&2
  exit 1
fi

#!/usr/bin/env bash
# Runs every benchmark of the release build inside a private desktop session (several need X).
# --smoke runs each briefly on small inputs, as CI does; without it the full sizes run (by hand).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
smoke=0
[[ "${1:-}" == "--smoke" ]] && smoke=1

mapfile -t benches < <(find "$root/build/release" -type f -name '*_bench' -perm -u+x | sort)
if ((${#benches[@]} == 0)); then
  echo "no benchmarks built"
  exit 0
fi

runner="$root/build/release/run-benchmarks.sh"
{
  echo '#!/usr/bin/env bash'
  echo 'set -e'
  for bench in "${benches[@]}"; do
    args=()
    if ((smoke)); then
      args+=(--benchmark_min_time=0.01)
      case "$(basename "$bench")" in
        store_bench) args+=("--benchmark_filter=records:2000/") ;;
      esac
    fi
    printf 'echo "--> %s"\n' "$(basename "$bench")"
    # These speak to the development service: each gets a fresh one of its own.
    case "$(basename "$bench")" in
      cloud_sync_bench | cloud_pairing_bench | pairing_app_bench) printf '%q ' "$root/scripts/with-cloud-service.sh" ;;
    esac
    printf '%q ' "$bench" "${args[@]}"
    echo
  done
  # The page's pairing benchmark in Chromium, on a fresh build of the page.
  echo 'echo "--> page pairing_bench"'
  printf 'npm --prefix %q run --silent build >/dev/null && npm --prefix %q run --silent bench\n' "$root/app/web" "$root/app/web"
  # The service's load runs, each on a fresh service; full runs only (the service check runs
  # the smoke load). A missed target fails the run once both have reported.
  if ! ((smoke)); then
    echo 'load_failed=0'
    for run in load:clients load; do
      printf 'echo "--> cloud-service %s"\n' "$run"
      printf '%q npm --prefix %q run --silent %s || load_failed=1\n' "$root/scripts/with-cloud-service.sh" "$root/cloud-service" "$run"
    done
    echo 'exit "$load_failed"'
  fi
} >"$runner"
chmod +x "$runner"
((smoke)) && export QN_BENCH_SMOKE=1
exec "$root/scripts/desktop-session.sh" "$runner"

#!/usr/bin/env bash
# Runs a command against a fresh development cloud service: a throwaway PostgreSQL cluster,
# a test CA and the HTTPS service on loopback ports of its own. Exports
#   QN_CLOUD_REST_HOST, QN_CLOUD_AUTH_HOST   127.0.0.1:<port>
#   QN_CLOUD_CA_FILE                         the test CA certificate (PEM)
#   QN_CLOUD_ENVIRONMENT                     the build's environment id
#   QN_CLOUD_CONTROL_URL, QN_CLOUD_CONTROL_TOKEN   the test control API
# Stops exactly the service and postmaster it started, removes their state and exits with the
# command's status.
#   scripts/with-cloud-service.sh <command> [args...]
set -uo pipefail

if (($# == 0)); then
  echo "usage: $0 <command> [args...]" >&2
  exit 2
fi

source "$(dirname "${BASH_SOURCE[0]}")/../cloud-service/scripts/lib.sh"

state="$(mktemp -d /tmp/qn-cloud.XXXXXX)" || exit 1
sock="$(mktemp -d /tmp/qn-pgsock.XXXXXX)" || exit 1
pg_home=""
service_pid=""
command_pid=""

cleanup() {
  trap - EXIT INT TERM
  [[ -n "$command_pid" ]] && qn_stop_pid "$command_pid"
  [[ -n "$service_pid" ]] && qn_stop_pid "$service_pid"
  # The postmaster running now, whichever pid a restart of the cluster gave it.
  [[ -n "$pg_home" ]] && qn_stop_pid "$(qn_pg_pid "$pg_home")"
  rm -rf "$state" "$sock"
  [[ -n "$pg_home" ]] && rm -rf "$pg_home"
}
trap 'cleanup; exit "${status:-1}"' EXIT
trap 'status=130; exit 130' INT
trap 'status=143; exit 143' TERM

pg_home="$(qn_pg_new_home)" || qn_cs_die "cannot create the cluster directory"
qn_pg_init "$pg_home" || qn_cs_die "initdb failed"
qn_pg_start "$pg_home" "$sock" >/dev/null || qn_cs_die "PostgreSQL did not start"
qn_tls_make "$state/tls" || qn_cs_die "cannot make the test certificates"
qn_service_start "$state" "$sock" 0 0
service_pid="$qn_service_pid"
qn_service_wait "$state" "$service_pid" || qn_cs_die "the service did not become ready"

QN_CLOUD_REST_HOST="$(qn_ready_value "$state" host)"
export QN_CLOUD_REST_HOST QN_CLOUD_AUTH_HOST="$QN_CLOUD_REST_HOST"
export QN_CLOUD_CA_FILE="$state/tls/ca.crt"
QN_CLOUD_ENVIRONMENT="$(qn_environment_id)" || qn_cs_die "cannot read the environment id"
export QN_CLOUD_ENVIRONMENT
QN_CLOUD_CONTROL_URL="$(qn_ready_value "$state" control)"
QN_CLOUD_CONTROL_TOKEN="$(qn_ready_value "$state" control_token)"
export QN_CLOUD_CONTROL_URL QN_CLOUD_CONTROL_TOKEN
# For the service's own tests: its database socket and its log.
export QN_CLOUD_PGHOST="$sock" QN_CLOUD_SERVICE_LOG="$state/service.log"

# In the background so that a TERM reaches our trap while the command runs.
exec 3<&0
"$@" <&3 3<&- &
command_pid=$!
wait "$command_pid"
status=$?
command_pid=""
exit "$status"

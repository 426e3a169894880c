#!/usr/bin/env bash
# The development cloud service by hand, with its state kept in build/cloud-service/:
#   scripts/cloud-service.sh start [--fresh]   start it (--fresh wipes the kept state first)
#   scripts/cloud-service.sh stop              stop the service and its PostgreSQL
#   scripts/cloud-service.sh status            say whether it runs, and where
#   scripts/cloud-service.sh otp <email>       print the last sign-in code sent to an address
# HTTPS on 127.0.0.1:8443, the control API on 127.0.0.1:8444 (QN_CLOUD_SERVICE_PORT and
# QN_CLOUD_SERVICE_CONTROL_PORT change them, QN_CLOUD_SERVICE_DIR the state directory).
set -uo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../cloud-service/scripts/lib.sh"

state="${QN_CLOUD_SERVICE_DIR:-$qn_cs_root/build/cloud-service}"
port="${QN_CLOUD_SERVICE_PORT:-8443}"
control_port="${QN_CLOUD_SERVICE_CONTROL_PORT:-8444}"

usage() {
  sed -n '2,9p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

service_pid() {
  local pid
  pid="$(qn_ready_value "$state" pid 2>/dev/null)" || return 1
  [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

postmaster_pid() {
  local home
  home="$(cat "$state/pg.path" 2>/dev/null)" || return 1
  qn_pg_pid "$home"
}

print_settings() {
  local host
  host="$(qn_ready_value "$state" host)"
  echo "QN_CLOUD_REST_HOST=$host"
  echo "QN_CLOUD_AUTH_HOST=$host"
  echo "QN_CLOUD_CA_FILE=$state/tls/ca.crt"
  echo "QN_CLOUD_ENVIRONMENT=$(qn_environment_id)"
  echo "QN_CLOUD_CONTROL_URL=$(qn_ready_value "$state" control)"
}

do_stop() {
  local pid sock
  if pid="$(service_pid)"; then qn_stop_pid "$pid"; fi
  if pid="$(postmaster_pid)"; then qn_stop_pid "$pid"; fi
  rm -f "$state/ready"
  if sock="$(cat "$state/sock.path" 2>/dev/null)"; then
    [[ "$sock" == /tmp/qn-pgsock.* ]] && rm -rf "$sock"
    rm -f "$state/sock.path"
  fi
}

do_start() {
  local fresh=0 home sock pg_pid
  [[ "${1:-}" == "--fresh" ]] && fresh=1
  if service_pid >/dev/null; then
    echo "cloud-service: already running" >&2
    print_settings
    return 0
  fi
  do_stop
  if ((fresh)); then
    if home="$(cat "$state/pg.path" 2>/dev/null)" && [[ "$home" == /tmp/qn-pg.* || "$home" == "$state/pg" ]]; then
      rm -rf "$home"
    fi
    rm -rf "$state"
  fi
  mkdir -p "$state" && chmod 0700 "$state" || qn_cs_die "cannot create $state"

  home="$(cat "$state/pg.path" 2>/dev/null)"
  if [[ -z "$home" || ! -d "$home" ]]; then
    if [[ $(id -u) -eq 0 ]]; then
      home="$(qn_pg_new_home)" || qn_cs_die "cannot create the cluster directory"
    else
      home="$state/pg"
      mkdir -p "$home"
    fi
    echo "$home" >"$state/pg.path"
  fi
  qn_pg_init "$home" || qn_cs_die "initdb failed"
  sock="$(mktemp -d /tmp/qn-pgsock.XXXXXX)" || qn_cs_die "cannot create the socket directory"
  echo "$sock" >"$state/sock.path"
  pg_pid="$(qn_pg_start "$home" "$sock")" || qn_cs_die "PostgreSQL did not start"
  qn_tls_make "$state/tls" || { qn_stop_pid "$pg_pid"; qn_cs_die "cannot make the test certificates"; }
  qn_service_start "$state" "$sock" "$port" "$control_port"
  if ! qn_service_wait "$state" "$qn_service_pid"; then
    qn_stop_pid "$qn_service_pid"
    qn_stop_pid "$pg_pid"
    qn_cs_die "the service did not become ready (log: $state/service.log)"
  fi
  print_settings
}

do_status() {
  if service_pid >/dev/null; then
    echo "cloud-service: running"
    print_settings
  else
    echo "cloud-service: stopped"
    return 3
  fi
}

do_otp() {
  local email="${1:-}"
  [[ -n "$email" ]] || usage
  service_pid >/dev/null || qn_cs_die "not running"
  QN_CONTROL="$(qn_ready_value "$state" control)" QN_TOKEN="$(qn_ready_value "$state" control_token)" \
    node -e '
      const url = new URL("/otp?email=" + encodeURIComponent(process.argv[1]), process.env.QN_CONTROL);
      require("http").get(url, { headers: { authorization: "Bearer " + process.env.QN_TOKEN } }, (res) => {
        let body = "";
        res.on("data", (c) => (body += c));
        res.on("end", () => {
          if (res.statusCode !== 200) { console.error("cloud-service: no code for this address"); process.exit(1); }
          console.log(JSON.parse(body).code);
        });
      }).on("error", (e) => { console.error("cloud-service: " + e.message); process.exit(1); });
    ' "$email"
}

case "${1:-}" in
  start) shift; do_start "$@" ;;
  stop) do_stop ;;
  status) do_status ;;
  otp) shift; do_otp "$@" ;;
  *) usage ;;
esac

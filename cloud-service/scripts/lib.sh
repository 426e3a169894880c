# Shared steps of scripts/with-cloud-service.sh and scripts/cloud-service.sh: a throwaway
# PostgreSQL cluster, the test CA, and the service process. Sourced, never run.
# Every process is started and stopped by its own id; the distribution's cluster is never used.

qn_cs_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
qn_cs_dir="$qn_cs_root/cloud-service"
qn_pg_bin=/usr/lib/postgresql/15/bin

qn_cs_die() {
  echo "cloud-service: $*" >&2
  exit 1
}

# Runs a command as the cluster's owner: the postgres user when we are root, else ourselves.
qn_pg_as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

qn_pg_owner() {
  if [[ $(id -u) -eq 0 ]]; then echo postgres; else id -un; fi
}

# Directory that the cluster's owner may enter: ours when we own the cluster, else a fresh
# one under /tmp, since a root-owned state directory may sit below paths postgres cannot reach.
qn_pg_new_home() {
  local home
  home="$(mktemp -d /tmp/qn-pg.XXXXXX)" || return 1
  [[ $(id -u) -eq 0 ]] && chown postgres: "$home"
  echo "$home"
}

# qn_pg_init <pg home>: creates the cluster in <home>/data unless it is there already.
qn_pg_init() {
  local home="$1"
  [[ -f "$home/data/PG_VERSION" ]] && return 0
  qn_pg_as_owner "$qn_pg_bin/initdb" -D "$home/data" --auth=trust -E UTF8 --locale=C \
    -U qn_admin >"$home/initdb.log" 2>&1 || {
    cat "$home/initdb.log" >&2
    return 1
  }
}

# qn_pg_start <pg home> <socket dir>: starts the postmaster on a Unix socket only and prints
# its pid. The socket directory is private to the cluster's owner. The cluster is durable: an
# acknowledged commit is on disk, so a crash of PostgreSQL or of the machine loses none.
# Connections: each service holds about four a core (src/primary.ts), and a test may run a
# second service beside the first.
qn_pg_start() {
  local home="$1" sock="$2" pid
  # A Unix socket path holds at most 107 bytes.
  ((${#sock} + 16 <= 107)) || {
    echo "cloud-service: socket directory path too long: $sock" >&2
    return 1
  }
  chmod 0700 "$sock"
  [[ $(id -u) -eq 0 ]] && chown postgres: "$sock"
  qn_pg_as_owner "$qn_pg_bin/pg_ctl" -D "$home/data" -l "$home/postgres.log" -w -t 30 \
    -o "-c listen_addresses='' -k $sock -c fsync=on -c synchronous_commit=on -c full_page_writes=on -c max_connections=300" \
    start >/dev/null || {
    tail -n 20 "$home/postgres.log" >&2
    return 1
  }
  qn_pg_pid "$home"
}

# qn_pg_pid <pg home>: the pid of the cluster's running postmaster, from its lock file (a
# restart of the cluster gives it a new one).
qn_pg_pid() {
  local pid
  pid="$(head -n1 "$1/data/postmaster.pid" 2>/dev/null)" || return 1
  [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

# qn_stop_pid <pid>: TERM, then KILL after 10 s; returns once the process is gone.
qn_stop_pid() {
  local pid="$1" i
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
}

# qn_tls_make <dir>: a test CA and a server certificate for 127.0.0.1 and localhost.
qn_tls_make() {
  local dir="$1"
  [[ -f "$dir/server.crt" && -f "$dir/ca.crt" ]] && return 0
  mkdir -p "$dir"
  (
    umask 077
    cd "$dir" || exit 1
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 825 \
      -subj "/CN=Quill Nest development test CA" -keyout ca.key -out ca.crt \
      -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" &&
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
        -subj "/CN=localhost" -keyout server.key -out server.csr &&
      printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" \
        "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
        "extendedKeyUsage=serverAuth" >server.ext &&
      openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 825 \
        -extfile server.ext -out server.crt &&
      chmod 0644 ca.crt server.crt && chmod 0600 ca.key server.key
  ) >"$dir/openssl.log" 2>&1 || {
    cat "$dir/openssl.log" >&2
    return 1
  }
}

# qn_service_start <state dir> <socket dir> <port> <control port>: starts the service in the
# background; sets qn_service_pid. The service writes <state>/ready when it listens.
qn_service_start() {
  local state="$1" sock="$2" port="$3" control="$4"
  rm -f "$state/ready"
  # No outbound telemetry of the auth library, whatever the caller's environment says.
  # The subshell execs node, so $! is the service's own pid.
  (
    cd "$qn_cs_dir" || exit 1
    exec env -u BETTER_AUTH_TELEMETRY -u BETTER_AUTH_TELEMETRY_DEBUG -u BETTER_AUTH_TELEMETRY_ENDPOINT \
      QN_SERVICE_STATE="$state" QN_SERVICE_PGHOST="$sock" QN_SERVICE_PORT="$port" \
      QN_SERVICE_CONTROL_PORT="$control" QN_SERVICE_TLS="$state/tls" \
      node --import tsx src/main.ts
  ) >>"$state/service.log" 2>&1 </dev/null &
  qn_service_pid=$!
}

# qn_service_wait <state dir> <pid>: waits up to 30 s for the ready file; fails early when the
# service exits.
qn_service_wait() {
  local state="$1" pid="$2" i
  for ((i = 0; i < 300; i++)); do
    [[ -s "$state/ready" ]] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  tail -n 30 "$state/service.log" >&2
  return 1
}

# qn_ready_value <state dir> <key>: one value of the ready file (key=value lines).
qn_ready_value() {
  local line
  while IFS= read -r line; do
    [[ "${line%%=*}" == "$2" ]] && {
      echo "${line#*=}"
      return 0
    }
  done <"$1/ready"
  return 1
}

qn_environment_id() {
  node -e 'const c = require(process.argv[1]); process.stdout.write(c.environmentId)' \
    "$qn_cs_root/config/build-constants.json"
}

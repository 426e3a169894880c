#!/usr/bin/env bash
# Checks the service's scripts from outside: scripts/with-cloud-service.sh leaves none of its
# processes or files behind (also when TERMed mid-run) and listens on loopback only;
# scripts/cloud-service.sh starts, answers a sign-in code and stops by hand.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d /tmp/qn-scripts-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Waits up to 60 s for a file to have content.
wait_file() {
  local i
  for ((i = 0; i < 600; i++)); do
    [[ -s "$1" ]] && return 0
    sleep 0.1
  done
  return 1
}

# Run inside with-cloud-service.sh: writes the service's and the postmaster's pids, the
# state paths, and every socket line of those two processes.
cat >"$work/probe.sh" <<'PROBE'
#!/usr/bin/env bash
port="${QN_CLOUD_REST_HOST##*:}"
service="$(ss -Htlnp "sport = :$port" | grep -o 'pid=[0-9]*' | head -n1 | cut -d= -f2)"
postmaster="$(head -n1 "$QN_CLOUD_PGHOST/.s.PGSQL.5432.lock")"
environment="$(node -p 'require(process.argv[1]).environmentId' "$(dirname "$0")/constants.json")"
[[ "$QN_CLOUD_AUTH_HOST" == "$QN_CLOUD_REST_HOST" && "$QN_CLOUD_REST_HOST" =~ ^127\.0\.0\.1:[0-9]+$ &&
  "$QN_CLOUD_ENVIRONMENT" == "$environment" && "$QN_CLOUD_CONTROL_URL" =~ ^http://127\.0\.0\.1:[0-9]+$ &&
  -n "$QN_CLOUD_CONTROL_TOKEN" && -s "$QN_CLOUD_CA_FILE" ]] && echo ok >"$1.env"
{
  echo "$service $postmaster"
  echo "$(dirname "$QN_CLOUD_CA_FILE") $QN_CLOUD_PGHOST"
  ss -Htuanp | grep -E "pid=($service|$postmaster)," || true
} >"$1.tmp"
mv "$1.tmp" "$1"
shift
exec "$@"
PROBE
chmod +x "$work/probe.sh"
cp "$root/config/build-constants.json" "$work/constants.json"

check_gone() {
  local name="$1" file="$2" pids dirs pid dir
  read -r -a pids < <(sed -n 1p "$file")
  read -r -a dirs < <(sed -n 2p "$file")
  ((${#pids[@]} == 2)) || fail "$name: did not find the service and the postmaster"
  for pid in "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null && fail "$name: process $pid is still running"
  done
  for dir in "${dirs[@]}"; do
    [[ -e "$dir" ]] && fail "$name: $dir was left behind"
  done
}

# A plain run, its exit status, and loopback-only sockets.
"$root/scripts/with-cloud-service.sh" "$work/probe.sh" "$work/run1" sh -c 'exit 7'
status=$?
((status == 7)) || fail "exit status $status, expected 7"
check_gone "plain run" "$work/run1"
[[ -f "$work/run1.env" ]] || fail "the command did not get the service's settings"
sockets="$(sed -n '3,$p' "$work/run1")"
[[ -n "$sockets" ]] || fail "no sockets of the service were seen"
while read -r _proto _state _rq _sq local _peer _rest; do
  [[ "$local" == 127.0.0.1:* ]] || fail "a socket outside loopback: $local"
done <<<"$sockets"

"$root/scripts/with-cloud-service.sh" true || fail "with-cloud-service.sh true failed"

# TERM while the command runs.
"$root/scripts/with-cloud-service.sh" "$work/probe.sh" "$work/run2" sleep 300 &
wrapper=$!
if wait_file "$work/run2"; then
  kill -TERM "$wrapper"
  wait "$wrapper"
  status=$?
  ((status == 143)) || fail "TERMed run exited $status, expected 143"
  check_gone "TERMed run" "$work/run2"
  pgrep -f "sleep 300" -P "$wrapper" >/dev/null 2>&1 && fail "the command outlived the TERMed run"
else
  fail "the TERMed run never started its command"
  kill -TERM "$wrapper"
  wait "$wrapper"
fi

# By hand, in a state directory and on ports of our own.
# Running, not a zombie: a detached service that has ended waits to be reaped by whoever
# adopted it, and `kill -0` still finds it until then.
running() {
  local state
  state="$(sed -n 's/.*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null)"
  [[ -n "$state" && "$state" != Z ]]
}
free_port() { node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }
export QN_CLOUD_SERVICE_DIR="$work/by-hand" QN_CLOUD_SERVICE_PORT="$(free_port)" QN_CLOUD_SERVICE_CONTROL_PORT="$(free_port)"
cs="$root/scripts/cloud-service.sh"
if out="$("$cs" start)"; then
  grep -qx "QN_CLOUD_REST_HOST=127.0.0.1:$QN_CLOUD_SERVICE_PORT" <<<"$out" || fail "start printed: $out"
  grep -qx "QN_CLOUD_CA_FILE=$QN_CLOUD_SERVICE_DIR/tls/ca.crt" <<<"$out" || fail "start printed no CA file"
  node -e '
    const req = require("https").request(`https://127.0.0.1:${process.argv[1]}/neondb/auth/email-otp/send-verification-otp`, {
      method: "POST", ca: require("fs").readFileSync(process.argv[2]),
      headers: { "content-type": "application/json", origin: `https://127.0.0.1:${process.argv[1]}` },
    }, (res) => process.exit(res.statusCode === 200 ? 0 : 1));
    req.on("error", () => process.exit(1));
    req.end(JSON.stringify({ email: "by-hand@quillnest.test", type: "sign-in" }));
  ' "$QN_CLOUD_SERVICE_PORT" "$QN_CLOUD_SERVICE_DIR/tls/ca.crt" || fail "sending a code failed"
  code="$("$cs" otp by-hand@quillnest.test)"
  [[ "$code" =~ ^[0-9]{6}$ ]] || fail "otp printed '$code'"
  "$cs" status >/dev/null || fail "status says stopped while running"
  [[ "$(stat -c %a "$QN_CLOUD_SERVICE_DIR/ready")" == 600 ]] || fail "the ready file is not 0600"
  [[ "$(stat -c %a "$QN_CLOUD_SERVICE_DIR/tls/server.key")" == 600 ]] || fail "the server key is not 0600"
  service="$(sed -n 's/^pid=//p' "$QN_CLOUD_SERVICE_DIR/ready")"
  # TERM ends the service within 2 s.
  kill -TERM "$service"
  for ((i = 0; i < 20; i++)); do
    running "$service" || break
    sleep 0.1
  done
  running "$service" && fail "the service outlived TERM by 2 s"
  "$cs" stop
  running "$service" && fail "the service still runs after stop"
  "$cs" status >/dev/null
  (($? == 3)) || fail "status after stop is not 3"
  # A second start keeps the account data; --fresh wipes it.
  codes() {
    psql -h "$(cat "$QN_CLOUD_SERVICE_DIR/sock.path")" -U qn_admin -d postgres -Atc \
      "select count(*) from auth.verification where identifier = 'sign-in-otp-by-hand@quillnest.test'"
  }
  "$cs" start >/dev/null || fail "restart failed"
  [[ "$(codes)" == 1 ]] || fail "a restart lost the stored code"
  "$cs" stop
  pg_home="$(cat "$QN_CLOUD_SERVICE_DIR/pg.path")"
  "$cs" start --fresh >/dev/null || fail "fresh start failed"
  [[ "$(codes)" == 0 ]] || fail "--fresh kept the stored code"
  "$cs" stop
  [[ "$pg_home" == "$QN_CLOUD_SERVICE_DIR/pg" || ! -e "$pg_home" ]] || fail "--fresh left the old cluster"
  rm -rf "$(cat "$QN_CLOUD_SERVICE_DIR/pg.path")"
else
  fail "cloud-service.sh start failed"
  "$cs" stop
fi

if ((failures)); then
  echo "cloud service scripts: $failures failure(s)"
  exit 1
fi
echo "cloud service scripts: passed"

#!/usr/bin/env bash
# Runs a command inside a private desktop session: Xvfb on a free display, openbox,
# a D-Bus session bus and an unlocked gnome-keyring, with HOME and XDG_* in a temporary
# directory. Stops exactly the processes it started, by their id, and returns the
# command's exit status.
#   scripts/desktop-session.sh <command> [args...]
set -uo pipefail

if (($# == 0)); then
  echo "usage: $0 <command> [args...]" >&2
  exit 2
fi

session="$(mktemp -d /tmp/qn-session.XXXXXX)"
pids=()

stop_started() {
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid="${pids[i]}"
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$session"
}
trap stop_started EXIT
trap 'exit 130' INT TERM

die() {
  echo "desktop-session: $*" >&2
  exit 1
}

# Waits up to ~10 s for a condition command to succeed.
wait_for() {
  local what="$1"
  shift
  for _ in $(seq 200); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  die "timed out waiting for $what"
}

export HOME="$session/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache" XDG_STATE_HOME="$HOME/.local/state"
export XDG_RUNTIME_DIR="$session/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
# Keep GTK from reaching for services this private bus does not have.
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory GTK_A11Y=none
unset WAYLAND_DISPLAY

# X server on a display it picks itself.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$session/display" \
  >"$session/xvfb.log" 2>&1 &
pids+=($!)
wait_for "Xvfb" grep -q '[0-9]' "$session/display"
export DISPLAY=":$(head -n1 "$session/display" | tr -dc '0-9')"

# Window manager, for EWMH activation and the active-window property.
openbox --sm-disable >"$session/openbox.log" 2>&1 &
pids+=($!)
wait_for "openbox" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'

# A session bus of our own; no service directories, so it activates nothing behind our back.
cat >"$session/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$session/bus</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$session/bus.conf" --nofork --nopidfile \
  >"$session/dbus.log" 2>&1 &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$session/bus"
wait_for "the session bus" dbus-send --session --print-reply --dest=org.freedesktop.DBus \
  /org/freedesktop/DBus org.freedesktop.DBus.ListNames

# Secret Service, its login collection created and unlocked with a test password
# (an empty password would leave no login collection).
printf '%s' "quill-nest-test" | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$session/keyring.log" 2>&1 &
pids+=($!)
wait_for "the keyring" sh -c 'dbus-send --session --print-reply --dest=org.freedesktop.DBus \
  /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets \
  | grep -q "boolean true"'

"$@"
status=$?
exit "$status"

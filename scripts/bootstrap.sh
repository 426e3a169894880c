#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test Quill Nest.
# Idempotent: installs nothing (and skips apt-get update) when everything is present.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libssl-dev libicu-dev nlohmann-json3-dev libcurl4-openssl-dev libpng-dev libxml2-dev
  libbrotli-dev libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  libayatana-appindicator3-dev libx11-dev libxfixes-dev libxres-dev libxtst-dev
  libsecret-1-dev libtesseract-dev libleptonica-dev tesseract-ocr-eng tesseract-ocr-chi-sim
  xvfb xauth openbox xsettingsd xclip xdotool x11-utils imagemagick fonts-noto-cjk
  gnome-keyring libsecret-tools dbus-daemon dbus-x11 libglib2.0-bin chromium desktop-file-utils
  libgtest-dev libgmock-dev libbenchmark-dev
  postgresql-15 openssl iproute2
)
# Node.js may come from outside Debian on some images; only ask apt for it when absent.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# On a new desktop, unattended upgrades often hold the package lock for minutes after boot.
lock_wait=${QN_APT_LOCK_WAIT:-900}
apt_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)

# True while another process holds one of apt's locks (they are fcntl locks, listed in /proc/locks).
apt_locked() {
  local file inode
  for file in "${apt_locks[@]}"; do
    [[ -e $file ]] || continue
    inode=$(stat -c %i "$file")
    grep -q ":$inode " /proc/locks && return 0
  done
  return 1
}

wait_for_apt() {
  apt_locked || return 0
  echo "bootstrap: waiting up to $lock_wait s for another package manager (apt-get, unattended upgrades) to release its lock"
  local started=$SECONDS
  while apt_locked; do
    if ((SECONDS - started >= lock_wait)); then
      echo "bootstrap: the package lock is still held after $lock_wait s; try again once the other installation ends" >&2
      return 1
    fi
    sleep 1
  done
  echo "bootstrap: the package lock was released after $((SECONDS - started)) s"
}

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  wait_for_apt
  # apt-get waits on its own too, should another run take the lock between the two commands.
  apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o "DPkg::Lock::Timeout=$lock_wait")
  "${sudo_cmd[@]}" "${apt[@]}" update -q
  "${sudo_cmd[@]}" "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}"
fi

# The SQLCipher amalgamation comes pinned from npm; install only when absent or stale.
install_npm() {
  local dir="$1" stamp="$1/node_modules/.package-lock.json"
  if [[ ! -f "$stamp" || "$dir/package-lock.json" -nt "$stamp" ]]; then
    echo "bootstrap: npm ci in ${dir#$root/}"
    (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund)
  fi
}
install_npm "$root/third_party/sqlcipher"
install_npm "$root/cloud-service"
if [[ -f "$root/app/web/package-lock.json" ]]; then
  install_npm "$root/app/web"
fi

#!/usr/bin/env bash
# Builds Quill Nest (release) and starts it. Arguments are passed on (e.g. --background).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
"$root/scripts/bootstrap.sh"
cmake --preset release
cmake --build --preset release
app="$root/build/release/apps/desktop/app/quill-nest"
if [[ ! -x "$app" ]]; then
  echo "Quill Nest: the desktop application is not built yet; the libraries and their tests are." >&2
  exit 1
fi
exec "$app" "$@"

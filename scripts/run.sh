#!/usr/bin/env bash
# Builds Quill Nest (release) and starts it. Arguments are passed on (e.g. --background).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
"$root/scripts/bootstrap.sh"
cmake --preset release
cmake --build --preset release
app="$root/build/release/app/quill-nest"
if [[ ! -x "$app" ]]; then
  echo "Quill Nest: the build did not produce $app" >&2
  exit 1
fi
if [[ -z "${DISPLAY:-}" ]]; then
  # No display: show the application working inside a private desktop session instead.
  shot="$root/build/quill-nest-screenshot.png"
  exec "$root/scripts/desktop-session.sh" node "$root/app/shell/tools/headless-demo.mjs" "$app" "$shot"
fi
exec "$app" "$@"

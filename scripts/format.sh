#!/usr/bin/env bash
# Formats the tree: C++ with clang-format 14 (.clang-format), and the page's and the service's
# TypeScript, JavaScript, CSS and JSON with each package's pinned Prettier (.prettierrc.json).
#
#   scripts/format.sh           rewrites the files that are not formatted
#   scripts/format.sh --check   changes nothing; lists the files that are not formatted and fails
#
# It formats the files git knows of (tracked, or new and not ignored); generated files stay as
# their generators write them. Running it twice changes nothing the second time.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *)
    echo "usage: scripts/format.sh [--check]" >&2
    exit 2
    ;;
esac

# Another clang-format version lays out some code differently, so the one version is required.
clang_format="$(command -v clang-format-14 || true)"
if [[ -z $clang_format ]]; then
  echo "format: clang-format-14 is missing; scripts/bootstrap.sh installs it" >&2
  exit 2
fi
# Files git knows of under the given pathspecs that exist in the worktree, NUL-separated.
known_files() {
  git ls-files -z --cached --others --exclude-standard -- "$@" |
    while IFS= read -r -d '' f; do
      if [[ -f $f ]]; then printf '%s\0' "$f"; fi
    done
}
# Batches of files over the cores; clang-format and Prettier start in well under a second each.
jobs="$(nproc)"

unformatted="$(mktemp)"
listed="$(mktemp)"
trap 'rm -f "$unformatted" "$listed"' EXIT

# Any generated/ directory holds a generator's output (it carries a .clang-format that disables
# formatting too, for editors).
cpp=('*.cpp' '*.hpp' '*.h' '*.cc' ':(exclude,glob)**/generated/**' ':(exclude)third_party/')
if ((check)); then
  # Names each file whose formatted text differs; a failing clang-format stops the check (255).
  compare='out="$(mktemp)"
  trap "rm -f \"$out\"" EXIT
  for f; do
    "$0" --style=file "$f" >"$out" || exit 255
    cmp -s "$out" "$f" || printf "%s\n" "$f"
  done'
  if ! known_files "${cpp[@]}" | xargs -0 -r -n 16 -P "$jobs" bash -c "$compare" "$clang_format" >>"$unformatted"; then
    echo "format: clang-format failed" >&2
    exit 2
  fi
else
  known_files "${cpp[@]}" | xargs -0 -r -n 32 -P "$jobs" "$clang_format" --style=file -i
fi

# Each package formats with its own Prettier and its .prettierignore, from its own directory.
for package in app/web cloud-service; do
  prettier="$root/$package/node_modules/.bin/prettier"
  if [[ ! -x $prettier ]]; then
    echo "format: $package has no Prettier installed; scripts/bootstrap.sh installs it" >&2
    exit 2
  fi
  files=()
  while IFS= read -r -d '' f; do files+=("${f#"$package"/}"); done < <(
    known_files "$package/*.ts" "$package/*.tsx" "$package/*.js" "$package/*.mjs" "$package/*.css" \
      "$package/*.json"
  )
  ((${#files[@]})) || continue
  if ((check)); then
    # --list-different names each file that differs and exits 1 if any does, 2 if it failed.
    status=0
    (cd "$package" && "$prettier" --list-different -- "${files[@]}") >"$listed" || status=$?
    if ((status > 1)); then
      echo "format: Prettier failed in $package" >&2
      exit 2
    fi
    sed "s|^|$package/|" "$listed" >>"$unformatted"
  else
    (cd "$package" && "$prettier" --write --log-level warn -- "${files[@]}")
  fi
done

if ((check)) && [[ -s $unformatted ]]; then
  echo "format: these files are not formatted (scripts/format.sh formats them):"
  sort -u "$unformatted" | sed 's/^/  /'
  exit 1
fi

#!/usr/bin/env bash
# Formats the project's own C++ sources with its .clang-format, or, with --check, lists the files that
# are not formatted and exits with 1. The sources are the tracked .cpp and .h files (all files of those
# kinds under the tree outside build/ when it is not a git checkout).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
formatter=${CLANG_FORMAT:-clang-format-14}
check=false
case "${1:-}" in
  --check) check=true ;;
  "") ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

if ! command -v "$formatter" >/dev/null; then
  echo "Error: $formatter is not installed (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

cd "$top"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h')
else
  mapfile -d '' files < <(find . -path ./build -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print0)
fi
[[ ${#files[@]} -gt 0 ]] || exit 0

if ! $check; then
  "$formatter" -i -- "${files[@]}"
  exit 0
fi

# --dry-run --Werror reports each difference as "file:line:column: error: ..." and fails.
if ! report=$("$formatter" --dry-run --Werror -- "${files[@]}" 2>&1); then
  mapfile -t unformatted < <(grep -oE '^[^:]+:[0-9]+:[0-9]+: error' <<<"$report" | cut -d: -f1 | sort -u)
  if [[ ${#unformatted[@]} -eq 0 ]]; then
    echo "Error: $formatter failed:" >&2
    echo "$report" >&2
    exit 2
  fi
  echo "Error: ${#unformatted[@]} source file(s) are not formatted:" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  echo "Run scripts/format.sh to format them." >&2
  exit 1
fi

#!/usr/bin/env bash
# Checks that the C++ sources follow .clang-format (clang-format 14, Debian 12's own): a change
# that drifts from the tree's layout fails here, and `scripts/format_check.sh --fix` rewrites the
# files in place. Third-party code and the page's sources are left out.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
fmt=${QUORVEL_CLANG_FORMAT:-clang-format-14}
if ! command -v "$fmt" >/dev/null; then
  echo "format_check: $fmt is not installed (scripts/setup.sh installs it)" >&2
  exit 2
fi
cd "$top"
mode=(--dry-run --Werror)
[ "${1:-}" = "--fix" ] && mode=(-i)
git ls-files -z -- '*.cpp' '*.hpp' '*.h' ':!:third_party/**' ':!:ui/**' | xargs -0 -r -n 50 -P "$(nproc)" "$fmt" "${mode[@]}"

#!/usr/bin/env bash
# Checks the C and C++ files against .clang-format. The files listed in
# scripts/format-exempt.txt predate the format and are left as they are until
# the whole tree is reformatted in one commit; every other file is checked.
#   scripts/check-format.sh          check (CI)
#   scripts/check-format.sh --apply  reformat the checked files in place
set -euo pipefail
cd "$(dirname "$0")/.."
apply=false
[ "${1:-}" = --apply ] && apply=true

mapfile -t all < <(git ls-files --cached --others --exclude-standard '*.c' '*.cpp' '*.h' 2>/dev/null ||
                   find include src tests tools bench fuzz -name '*.c' -o -name '*.cpp' -o -name '*.h')
mapfile -t exempt < <(grep -v '^#' scripts/format-exempt.txt | sed '/^$/d')
declare -A skip=()
for f in "${exempt[@]}"; do skip[$f]=1; done

bad=()
checked=0
for f in "${all[@]}"; do
  [ -n "${skip[$f]:-}" ] && continue
  checked=$((checked + 1))
  if $apply; then
    clang-format -i "$f"
  elif ! clang-format --dry-run -Werror "$f" 2>/dev/null; then
    bad+=("$f")
  fi
done
if ((${#bad[@]})); then
  printf '  %s\n' "${bad[@]}"
  echo "format: ${#bad[@]} file(s) differ from .clang-format (scripts/check-format.sh --apply)"
  exit 1
fi
echo "format: PASS ($checked files checked, ${#exempt[@]} exempt)"

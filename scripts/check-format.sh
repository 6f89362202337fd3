#!/usr/bin/env bash
# Holds the C++ lines that changed to the tree's layout (.clang-format); old lines nobody
# touched are left as they are.
#
# usage: check-format.sh [--fix] [BASE]
# With --fix the lines are rewritten in place instead (then review and commit them).
# "Changed" means: the lines that differ between the working tree and the point where this
# branch left BASE (default: LUMI_FORMAT_BASE, else origin/main, else main). On BASE itself
# (a fresh clone of main) that point is HEAD, and the last commit is checked instead. When
# the history does not reach that far (a shallow clone), the check says so and passes.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! git rev-parse --git-dir >/dev/null 2>&1; then
  echo "format: not a git checkout, skipped"
  exit 0
fi
if ! command -v clang-format-diff >/dev/null || ! command -v clang-format >/dev/null; then
  echo "format: clang-format is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

fix=
if [ "${1:-}" = --fix ]; then
  fix=-i
  shift
fi
base=${1:-${LUMI_FORMAT_BASE:-}}
if [ -z "$base" ]; then
  for candidate in origin/main main; do
    if git rev-parse -q --verify "$candidate^{commit}" >/dev/null; then
      base=$candidate
      break
    fi
  done
fi

from=
if [ -n "$base" ]; then
  from=$(git merge-base HEAD "$base" 2>/dev/null || true)
fi
if [ -z "$from" ] || [ "$from" = "$(git rev-parse HEAD)" ]; then
  # On the base itself, or no common history with it: the last commit is what changed.
  from=$(git rev-parse -q --verify 'HEAD^' 2>/dev/null || true)
  if [ -z "$from" ]; then
    echo "format: no parent of HEAD in this clone (shallow or first commit): skipped"
    exit 0
  fi
fi

# Renamed files count only with the lines their move changed. The JIS tables are written
# by tools/gen_jis_tables.py.
out=$(git diff -M -U0 --no-color "$from" -- '*.c' '*.cc' '*.cpp' '*.h' ':(exclude)description/jistables.cpp' |
      clang-format-diff -p1 -style=file $fix)
if [ -n "$fix" ]; then
  echo "format: the lines changed since $(git rev-parse --short "$from") are rewritten; 'git diff' shows them"
  exit 0
fi
if [ -n "$out" ]; then
  printf '%s\n' "$out"
  echo "format: the lines above differ from .clang-format (changes since $(git rev-parse --short "$from"));" \
       "scripts/check-format.sh --fix rewrites them" >&2
  exit 1
fi
echo "format: the lines changed since $(git rev-parse --short "$from") follow .clang-format"

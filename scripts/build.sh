#!/usr/bin/env bash
# Configures (once) and builds into build/ (or the directory in BUILD_DIR).
# Further arguments are passed to cmake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
if [ ! -f "$dir/CMakeCache.txt" ] || [ $# -gt 0 ]; then
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
fi
# The progress lines are dropped; a failed build fails this script (the
# filter's own status, 1 when it passes no line, does not count).
cmake --build "$dir" -j "$(nproc)" 2>&1 | { grep -vE '^\[ *[0-9]+%\]|^Consolidate compiler' || true; }
test "${PIPESTATUS[0]}" -eq 0

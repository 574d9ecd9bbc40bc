#!/usr/bin/env bash
# Shows one hand-off of the real programs system call by system call; see
# walkthrough/walkthrough.sh --help. Builds the programs first where they are
# not built yet, as the demonstration does. PIPES_BIN names another folder
# of built programs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${PIPES_BIN:-$here/build/bin}
command -v python3 >/dev/null || { echo "walkthrough.sh: python3 is needed (Debian package python3)" >&2; exit 1; }
wants_help=0
for arg in "$@"; do case $arg in -h | --help) wants_help=1 ;; esac; done
missing=0
for program in pipe stdinreader fifowriter fiforeader; do [ -x "$bin/$program" ] || missing=1; done
if [ "$wants_help" = 0 ] && [ "$missing" = 1 ] && [ -z "${PIPES_BIN:-}" ]; then
  echo "walkthrough.sh: building the programs first" >&2
  # A build folder already configured keeps its options.
  if [ ! -f "$here/build/CMakeCache.txt" ]; then (cd "$here" && cmake --preset demo >/dev/null); fi
  cmake --build "$here/build" --target pipe stdinreader fifowriter fiforeader >/dev/null
fi
exec python3 -B "$here/walkthrough/walkthrough.py" --bin "$bin" "$@"

#!/usr/bin/env bash
# Shows one hand-off of the real programs system call by system call, or
# any command's pipes; see walkthrough/walkthrough.sh --help. Where a
# scenario is run and the programs are not built yet, the walkthrough
# builds them first, as the demonstration does. PIPES_BIN names another
# folder of built programs.
set -euo pipefail
# Its own folder, also when started through a link to it.
self=$(readlink -f -- "${BASH_SOURCE[0]}")
here=$(cd "$(dirname "$self")/.." && pwd)
command -v python3 >/dev/null || { echo "walkthrough.sh: python3 is needed (Debian package python3)" >&2; exit 1; }
# Its version is the build's: project(VERSION) in CMakeLists.txt.
if [ -f "$here/CMakeLists.txt" ] && [[ $(<"$here/CMakeLists.txt") =~ project\([^\)]*VERSION\ +([0-9.]+) ]]; then
  export WALKTHROUGH_VERSION=${BASH_REMATCH[1]}
fi
if [ -z "${PIPES_BIN:-}" ]; then
  export WALKTHROUGH_BUILD=$here
fi
# The eBPF recorder, where the build made it: beside the programs' folder.
if [ -z "${WALKTHROUGH_RECORDER:-}" ]; then
  export WALKTHROUGH_RECORDER=$(dirname "${PIPES_BIN:-$here/build/bin}")/libexec/pipes-trace
fi
exec python3 -B "$here/walkthrough/__main__.py" --bin "${PIPES_BIN:-$here/build/bin}" "$@"

#!/usr/bin/env bash
# The coverage build's counts, kept where every user the tests run programs
# as can add to them (see PIPES_COVERAGE in CMakeLists.txt).
#   coverage.sh reset BUILD_DIR COUNTS_DIR
#       an empty counts file, writable by all, for every instrumented object
#   coverage.sh report BUILD_DIR COUNTS_DIR SOURCE_DIR
#       the counts put beside their objects, gcovr's summary and an HTML
#       report in BUILD_DIR/coverage; fails below the floors in gcovr.cfg
set -euo pipefail
verb=${1:?usage: coverage.sh reset|report BUILD_DIR COUNTS_DIR [SOURCE_DIR]}
build=$(cd "${2:?build folder}" && pwd)
counts=${3:?counts folder}

# GCC names each counts file after its object's path, with '#' for '/'.
counts_name() { local object=${1%.gcno}; echo "$counts/${object//\//#}.gcda"; }

case $verb in
  reset)
    rm -rf "$counts"
    mkdir -m 0755 "$counts"
    find "$build" -name '*.gcno' | while read -r notes; do
      file=$(counts_name "$notes")
      : >"$file"
      chmod 0666 "$file"  # an empty file is taken as no counts yet
    done
    ;;
  report)
    source=$(cd "${4:?source folder}" && pwd)
    command -v gcovr >/dev/null || { echo "gcovr is needed: apt-get install gcovr" >&2; exit 1; }
    find "$build" -name '*.gcno' | while read -r notes; do
      file=$(counts_name "$notes")
      if [ -s "$file" ]; then cp "$file" "${notes%.gcno}.gcda"; else rm -f "${notes%.gcno}.gcda"; fi
    done
    mkdir -p "$build/coverage"
    cd "$source"
    gcovr --config "$source/gcovr.cfg" --root "$source" \
      --html-details "$build/coverage/index.html" "$build"
    echo "HTML report: $build/coverage/index.html"
    ;;
  *)
    echo "coverage.sh: unknown verb $verb" >&2
    exit 2
    ;;
esac

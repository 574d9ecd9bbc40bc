#!/usr/bin/env bash
# The coverage build's counts: GCC keeps them beside each object's notes
# (x.gcno, x.gcda) in the build folder, where every user the tests run
# programs as must be able to add to them.
#   coverage.sh reset BUILD_DIR
#       an empty counts file, writable by all, beside every object's notes;
#       as root, fails unless nobody (the permission cases' user) reaches them
#   coverage.sh report BUILD_DIR SOURCE_DIR
#       gcovr's summary and an HTML report in BUILD_DIR/coverage; fails below
#       the floors in gcovr.cfg
set -euo pipefail
verb=${1:?usage: coverage.sh reset|report BUILD_DIR [SOURCE_DIR]}
build=$(cd "${2:?build folder}" && pwd)

case $verb in
  reset)
    find "$build" -name '*.gcno' | while read -r notes; do
      counts=${notes%.gcno}.gcda
      : >"$counts"
      chmod 0666 "$counts"  # an empty file is taken as no counts yet
    done
    if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
      probe=$(find "$build" -name '*.gcda' -print -quit)
      if [ -n "$probe" ] && ! setpriv --reuid=65534 --regid=65534 --clear-groups test -w "$probe"; then
        echo "coverage.sh: nobody, whom the permission cases run programs as, cannot reach $build;" \
          "let others enter the folders above it (chmod o+x), or run the coverage build as another user" >&2
        exit 1
      fi
    fi
    ;;
  report)
    source=$(cd "${3:?source folder}" && pwd)
    command -v gcovr >/dev/null || { echo "gcovr is needed: apt-get install gcovr" >&2; exit 1; }
    # An empty counts file is one that no run reached: gcov would take it for
    # a damaged one.
    find "$build" -name '*.gcda' -empty -delete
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

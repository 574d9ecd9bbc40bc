# Sourced by the bench scripts: sets `bin` to the folder of the programs to
# measure, the one given or else the release build's, built for the purpose.
# Usage: programs_dir "$here" [BIN_DIR]
programs_dir() {
  if [ $# -ge 2 ]; then
    bin=$(cd "$2" && pwd)
  else
    local log
    if ! log=$(cd "$1" && cmake --preset release 2>&1 &&
      cmake --build --preset release --target pipe stdinreader fifowriter fiforeader 2>&1); then
      echo "$(basename "$0"): building the release programs in $1/build failed (or name a BIN_DIR):" >&2
      echo "$log" >&2
      exit 1
    fi
    bin=$1/build/bin
  fi
}

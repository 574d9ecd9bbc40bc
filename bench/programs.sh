# Sourced by the bench scripts: sets `bin` to the folder of the programs to
# measure, the one given or else the release build's, built for the purpose.
# Usage: programs_dir "$here" [BIN_DIR]
programs_dir() {
  if [ $# -ge 2 ]; then
    bin=$(cd "$2" && pwd)
  else
    (cd "$1" && cmake --preset release >/dev/null &&
      cmake --build --preset release --target pipe stdinreader fifowriter fiforeader >/dev/null)
    bin=$1/build/bin
  fi
}

#!/usr/bin/env bash
# Counts the user-space instructions of one run of each program with
# callgrind: repeatable for the same binary, input and environment, unlike
# timings. Usage: bench/count.sh [BIN_DIR]   (default: build the release programs)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/programs.sh"
programs_dir "$here" ${1:+"$1"}
command -v valgrind >/dev/null || { echo "valgrind is needed: apt-get install valgrind" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# glibc's start-up compares every environment variable with its list of
# tunables, so the count grows with the environment: each run gets the same
# small one unless BENCH_KEEP_ENV=1.
run() {
  if [ "${BENCH_KEEP_ENV:-0}" = 1 ]; then "$@"; else env -i PATH=/usr/bin:/bin "$@"; fi
}

# Sums the "Collected" lines of callgrind's report (one per process traced);
# the program reads the caller's standard input. A run that fails, or a
# report without a count, stops the script: a 0 would read as a result.
count() {
  local log
  log=$(mktemp "$work/log.XXXXXX")
  if ! run valgrind --tool=callgrind --trace-children=yes --callgrind-out-file=/dev/null "$@" \
    2>"$log" >/dev/null; then
    echo "count.sh: valgrind failed on $*:" >&2
    cat "$log" >&2
    exit 1
  fi
  awk '/Collected :/ { sum += $NF; n++ } END { if (n == 0) exit 1; print sum }' "$log" || {
    echo "count.sh: no instruction count in valgrind's report for $*" >&2
    exit 1
  }
}

wait_for_fifo() {
  for _ in $(seq 1000); do [ -p my_pipe ] && return; sleep 0.01; done
  echo "count.sh: fifowriter made no my_pipe within 10 s" >&2
  exit 1
}

printf 'Hello from Go!' >input
stdinreader=$(count "$bin/stdinreader" <input)

cp "$bin/stdinreader" .
pipe=$(count "$bin/pipe" </dev/null)

rm -f my_pipe
(count "$bin/fifowriter" </dev/null >writer.count) &
counting=$!
wait_for_fifo
timeout 60 "$bin/fiforeader" >/dev/null
wait "$counting"
fifowriter=$(cat writer.count)

timeout 60 "$bin/fifowriter" &
writer=$!
reader_count=$(count "$bin/fiforeader" </dev/null)
wait "$writer"

printf '%-36s %9s\n' "program (one run)" instructions
printf '%-36s %9s\n' "stdinreader" "$stdinreader"
printf '%-36s %9s\n' "pipe, its stdinreader child included" "$pipe"
printf '%-36s %9s\n' "fifowriter (making my_pipe)" "$fifowriter"
printf '%-36s %9s\n' "fiforeader" "$reader_count"

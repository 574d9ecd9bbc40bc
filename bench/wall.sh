#!/usr/bin/env bash
# Wall time of one anonymous-pipe hand-off (pipe and its stdinreader child),
# as ratios measured in one run: one machine's milliseconds mean little on
# another, and a shared machine's drift from minute to minute, so the
# variants take turns, round after round.
#
# Usage: bench/wall.sh [BIN_DIR [OTHER_BIN_DIR]]
#   BIN_DIR        the programs to measure (default: build the release programs)
#   OTHER_BIN_DIR  another build's programs, measured beside them (say, main's)
# ROUNDS (default 31) and RUNS (default 300 per round) set the amount. Each
# round measures every variant once, back to back, each round starting one
# variant further on; a variant's ratio is the median of its rounds' ratios
# to ./pipe in the same round.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/programs.sh"
programs_dir "$here" ${1:+"$1"}
other=${2:+$(cd "$2" && pwd)}
command -v hyperfine >/dev/null || { echo "hyperfine is needed: apt-get install hyperfine" >&2; exit 1; }
rounds=${ROUNDS:-31}
runs=${RUNS:-300}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each variant runs in a folder of its own, which holds its ./stdinreader.
names=() dirs=() commands=() c_variant=
variant() {  # NAME DIR COMMAND
  names+=("$1") dirs+=("$2") commands+=("$3")
}
mkdir "$work/this"
cp "$bin/pipe" "$bin/stdinreader" "$work/this/"
variant "./pipe" "$work/this" "./pipe"
variant "the shell's own: printf | ./stdinreader" "$work/this" \
  "sh -c \"printf 'Hello from Go!' | ./stdinreader\""
if [ -n "$other" ]; then
  mkdir "$work/other"
  cp "$other/pipe" "$other/stdinreader" "$work/other/"
  variant "./pipe of $other" "$work/other" "./pipe"
fi
# The same hand-off written the plain way in C, linked like our programs:
# CMake's c_reference target, which exists where CMake found a C compiler,
# built in a folder of its own, so that neither the checkout nor its build/
# is written to.
c_build=$work/c-build
if ! cmake -S "$here" -B "$c_build" -D CMAKE_BUILD_TYPE=Release -D BUILD_TESTING=OFF \
  >"$work/c-build.log" 2>&1; then
  echo "wall.sh: configuring the plain C version in $c_build failed:" >&2
  cat "$work/c-build.log" >&2
  exit 1
fi
if grep -Eq '^CMAKE_C_COMPILER:[A-Z]*=(|.*NOTFOUND)$' "$c_build/CMakeCache.txt"; then
  echo "wall.sh: leaving out the plain C version: CMake found no C compiler" >&2
else
  if ! cmake --build "$c_build" --target c_reference >"$work/c-build.log" 2>&1; then
    echo "wall.sh: building the plain C version (target c_reference in $c_build) failed:" >&2
    cat "$work/c-build.log" >&2
    exit 1
  fi
  mkdir "$work/c"
  cp "$c_build/bench/c_reference/pipe" "$c_build/bench/c_reference/stdinreader" "$work/c/"
  variant "plain C with posix_spawn" "$work/c" "./pipe"
  c_variant=$((${#names[@]} - 1))
fi

# One hyperfine per variant and round, without a shell (-N), round r
# starting with variant r - 1 (modulo their number), so that no variant
# always runs first or always after the same one.
for round in $(seq "$rounds"); do
  for k in "${!names[@]}"; do
    i=$(((round - 1 + k) % ${#names[@]}))
    # (Its warnings about outliers are what the rounds and medians are for.)
    (cd "${dirs[$i]}" && hyperfine -N --warmup 20 --runs "$runs" --style none \
      --export-csv "$work/$i.$round.csv" "${commands[$i]}" >/dev/null 2>"$work/hyperfine.log") ||
      { cat "$work/hyperfine.log" >&2; exit 1; }
  done
  # A line a round, so that a run of a minute or more shows it goes on.
  took=$(awk -F, 'NR == 2 { print $4 }' "$work/0.$round.csv")
  printf 'wall.sh: round %d of %d done (./pipe %.3f ms)\n' "$round" "$rounds" \
    "$(awk -v s="$took" 'BEGIN { print s * 1000 }')" >&2
done
median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
# A round's median time for variant $1.
seconds() { awk -F, 'NR == 2 { print $4 }' "$work/$1.$2.csv"; }

printf '%-48s %10s %7s\n' "one hand-off ($rounds rounds of $runs runs)" "median ms" ratio
for i in "${!names[@]}"; do
  m=$(for round in $(seq "$rounds"); do seconds "$i" "$round"; done | median)
  r=$(for round in $(seq "$rounds"); do
    awk -v a="$(seconds "$i" "$round")" -v b="$(seconds 0 "$round")" 'BEGIN { print a / b }'
  done | median)
  awk -v name="${names[$i]}" -v m="$m" -v r="$r" 'BEGIN { printf "%-48s %10.3f %7.3f\n", name, m * 1000, r }'
done
if [ -n "$c_variant" ]; then
  r=$(for round in $(seq "$rounds"); do
    awk -v a="$(seconds 0 "$round")" -v b="$(seconds "$c_variant" "$round")" 'BEGIN { print a / b }'
  done | median)
  awk -v r="$r" 'BEGIN { printf "./pipe against the plain C version, median of the rounds: %.3f\n", r }'
fi

#!/usr/bin/env bash
# Checks that each program given is hardened as the build means it to be:
# position-independent (ASLR), full RELRO (a GNU_RELRO segment, and BIND_NOW
# so that nothing is left to bind, and so writable, once it runs), and a
# stack that cannot be executed. Reads readelf -lWd; exits 77 (skipped)
# without readelf.
# Usage: check-hardening.sh PROGRAM...
set -euo pipefail
command -v readelf >/dev/null || { echo "check-hardening.sh: skipped, readelf is not installed (Debian package binutils)"; exit 77; }
[ $# -gt 0 ] || { echo "usage: check-hardening.sh PROGRAM..." >&2; exit 2; }
failed=0
for program in "$@"; do
  headers=$(readelf -hlWd "$program")
  lacks=()
  grep -Eq '^ +Type: +DYN ' <<<"$headers" && grep -Eq '\(FLAGS_1\).*\bPIE\b' <<<"$headers" ||
    lacks+=("PIE")
  grep -Eq '^ +GNU_RELRO ' <<<"$headers" || lacks+=("GNU_RELRO")
  grep -Eq '\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$headers" || lacks+=("BIND_NOW")
  stack=$(grep -E '^ +GNU_STACK ' <<<"$headers" || true)
  if [ -z "$stack" ] || grep -Eq ' RWE ' <<<"$stack"; then lacks+=("a non-executable stack"); fi
  if [ ${#lacks[@]} -gt 0 ]; then
    echo "$program lacks: ${lacks[*]}" >&2
    failed=1
  else
    echo "$program: PIE, full RELRO, non-executable stack"
  fi
done
exit "$failed"

#!/usr/bin/env bash
# Checks the man pages as a reader sees them, not only as mandoc's lint
# does: each page rendered (mandoc -T ascii) must hold, in full, every
# message that the page quotes and every diagnostic its program can print,
# and name this project's version. A word that mdoc takes for a macro (a
# "No" at the start of a quoted message) is dropped from the rendered page
# without a warning; this is the check that sees it.
# Usage: check-man-pages.sh [SOURCE_DIR]   Exits 77 (skipped) without mandoc.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
command -v mandoc >/dev/null || { echo "check-man-pages.sh: skipped, mandoc is not installed (Debian package mandoc)"; exit 77; }

version=$(sed -n 's/^  VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt)
failed=0
fail() { echo "man/$page.1: $*" >&2; failed=1; }

# One line of text with single spaces, wide enough that nothing is wrapped.
render() { mandoc -T ascii -O width=400 "man/$1.1" | col -b | tr -s ' \t\n' ' '; }

# What each program can print, as its page must show it. Descriptions in
# the writers' texts are lowered; the readers' are the C library's own.
expected() {
  case $1 in
    pipe) cat <<'LIST'
Error creating pipe: pipe2:
too many open files
Error starting C program: fork/exec ./stdinreader:
no such file or directory
permission denied
exec format error
Error writing to pipe: write |1:
short write
Error waiting for C program: exit status
Error waiting for C program: signal:
killed
(core dumped)
Error waiting for C program: waitid:
starting C program!
C Program received: Hello from Go!
LIST
      ;;
    stdinreader) cat <<'LIST'
starting C program!
C Program received: Hello from Go!
Error reading from pipe:
Bad file descriptor
Is a directory
Interrupted system call
Error writing to standard output:
No space left on device
Input/output error
Broken pipe
LIST
      ;;
    fifowriter) cat <<'LIST'
Error creating named pipe:
permission denied
Error opening named pipe for writing: open my_pipe:
is a directory
no such file or directory
not a named pipe
Error writing to named pipe: write my_pipe:
broken pipe
short write
Data read from the named pipe: Hello from the writer program!
LIST
      ;;
    fiforeader) cat <<'LIST'
Data read from the named pipe: Hello from the writer program!
Error opening named pipe for reading:
No such file or directory
Permission denied
Error reading from named pipe:
Is a directory
Interrupted system call
Error writing to standard output:
No space left on device
Input/output error
Bad file descriptor
Broken pipe
LIST
      ;;
    pipes-walkthrough) cat <<'LIST'
Hello from Go!
waits in read(0) on pipe [93311], which holds no bytes.
1 writing end is still open: hang (4711) fd 4, from its pipe2 at
LIST
      ;;
  esac
}

for page in pipe stdinreader fifowriter fiforeader pipes-walkthrough; do
  mandoc -T lint -W warning "man/$page.1" || failed=1
  text=$(render "$page")
  grep -q "^\.Os pipes $version\$" "man/$page.1" || fail "wants .Os pipes $version"
  while IFS= read -r message; do
    [[ $text == *"$message"* ]] || fail "the rendered page lacks \"$message\""
  done < <(expected "$page")
  # Every quoted message, as written in the source, comes out whole. Lines
  # with Ar, which stands for a variable part, are left out.
  while IFS= read -r quoted; do
    [[ $text == *"\"$quoted\""* ]] || fail "renders .Dq $quoted other than as \"$quoted\""
  done < <(sed -n 's/^\.Dq //p' "man/$page.1" | grep -v -w 'Ar' |
    sed -e 's/ [,;:.)]*$//' -e 's/\\&//g' -e 's/\\ / /g')
done
exit "$failed"

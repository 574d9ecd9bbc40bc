#!/usr/bin/env bash
# Shows both pairs at work: the anonymous pipe in the programs' own folder,
# the named pipe in a fresh temporary folder. Usage: demo.sh BIN_DIR
set -u
bin=$(cd "${1:?usage: demo.sh BIN_DIR}" && pwd)
failed=0

echo "== anonymous pipe, in $bin"
echo "\$ ./pipe"
(cd "$bin" && timeout 10 ./pipe)
status=$?
echo "[pipe exited with status $status]"
[ "$status" -eq 0 ] || failed=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
echo
echo "== named pipe, in $work"
echo "\$ fifowriter &"
timeout 10 "$bin/fifowriter" &
writer=$!
# The writer makes my_pipe before it waits for a reader; a reader started
# before that finds nothing to open.
for _ in $(seq 500); do [ -p my_pipe ] && break; sleep 0.01; done
echo "\$ fiforeader"
timeout 10 "$bin/fiforeader"
status=$?
echo "[fiforeader exited with status $status]"
[ "$status" -eq 0 ] || failed=1
wait "$writer"
status=$?
echo "[fifowriter exited with status $status]"
[ "$status" -eq 0 ] || failed=1
echo "\$ ls -l my_pipe"
ls -l my_pipe
exit "$failed"

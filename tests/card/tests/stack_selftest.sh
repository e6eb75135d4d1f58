#!/usr/bin/env bash
# Starts the whole PC/SC stack, talks to the card through it (and runs the given test command
# while it is up), stops it and checks that nothing of it is left running; the stack is stopped
# also when a step fails.
#   stack_selftest.sh <pcsc-stack.sh> [command...]
set -euo pipefail
stack="$1"
shift
dir="${PCSC_STACK_DIR:?}"
pids=()
cleanup() {
  "$stack" stop || true
}
trap cleanup EXIT
trap 'exit 1' INT TERM

"$stack" start
pids=("$(cat "$dir/pcscd.pid")" "$(cat "$dir/vcard.pid")")

# SELECT of the PIV application by a right-truncated AID answers its property template: the PIX
# and the authority first, then what the card adds (an OPACITY card its algorithms in AC).
answer="$("$PCSC_PROBE" --timeout-ms 5000 --apdu "Virtual PCD 00 00" "00 A4 04 00 05 A0 00 00 03 08 00")"
if [[ "$answer" != 61??4F0600001000010079074F05A000000308*9000 ]]; then
  echo "unexpected answer to SELECT: $answer" >&2
  exit 1
fi

if [ $# -gt 0 ]; then
  # The card database of the stack, unless the test names its own registry, and the card's
  # APDU counter.
  MD_REGISTRY_FILE="${MD_REGISTRY_FILE:-$dir/registry.reg}" VCARD_COUNTER_FILE="$dir/apdus" "$@"
fi

"$stack" stop
trap - EXIT
for pid in "${pids[@]}"; do
  if grep -qv ') Z' /proc/"$pid"/task/*/stat 2>/dev/null; then
    echo "process $pid is still running after stop" >&2
    kill -KILL "$pid" 2>/dev/null || true
    exit 1
  fi
done
# Another stack may start as soon as this one released the lock; its pcscd is not ours.
if [ -e /run/pcscd/pcscd.comm ] && [ "$(cat /run/pcscd/pcscd.pid 2>/dev/null)" = "${pids[0]}" ]; then
  echo "pcscd's socket is still there after stop" >&2
  exit 1
fi
echo "stack started, answered and stopped; nothing left running"

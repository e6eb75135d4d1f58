#!/usr/bin/env bash
# The real PC/SC test stack: pcscd with vpcd's readers and the virtual card in slot 0.
#
#   tests/pcsc-stack.sh start|stop|status
#
# Environment:
#   PCSC_STACK_DIR   state folder (config, process ids, logs); default /tmp/pcsc-stack-$UID
#   VCARD            the vcard tool; default build/tests/card/vcard
#   PCSC_PROBE       the readiness probe; default build/tests/card/pcsc-probe
#   VCARD_PRESET     preset of the card in slot 0 (piv); VCARD_ARGS extra vcard arguments
#   PCSC_STACK_TIMEOUT  seconds to wait for readiness or for another stack to end (30)
#   PCSC_STACK_LOCK  lock file that keeps stacks of other checkouts apart
#   PCSC_STACK_CARD_NAME  the card database's name for the card in slot 0
#                    (default "Corvath PIV/Tavrin Device")
#
# Once ready, the card database entry of the card in slot 0 (its ATR, and the loader library
# registered for it) is written to $PCSC_STACK_DIR/registry.reg, the MD_REGISTRY_FILE of the
# commands run in the stack (tests/card/tests/stack_selftest.sh). The card keeps its APDU count
# in $PCSC_STACK_DIR/apdus (vcard --counter), which a host reads before and after a call.
#
# pcscd runs as a plain background command, so its process id is known; it is stopped by that
# id (never --auto-exit). pcscd's socket and vpcd's ports are machine-wide, so the processes
# of a running stack hold a lock that the next start waits for.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
dir="${PCSC_STACK_DIR:-/tmp/pcsc-stack-$(id -u)}"
vcard="${VCARD:-$root/build/tests/card/vcard}"
probe="${PCSC_PROBE:-$root/build/tests/card/pcsc-probe}"
preset="${VCARD_PRESET:-piv}"
timeout="${PCSC_STACK_TIMEOUT:-30}"
lock="${PCSC_STACK_LOCK:-/tmp/md-pcscd-test.lock}"
readers=("Virtual PCD 00 00" "Virtual PCD 00 01")
card_name="${PCSC_STACK_CARD_NAME:-Corvath PIV/Tavrin Device}"

log() { echo "pcsc-stack: $*" >&2; }

# A process counts as running while any of its threads is neither gone nor a zombie (a
# leader thread that ended shows as a zombie while the other threads still clean up).
alive() {
  local pid="$1" task state
  [ -n "$pid" ] && [ -d "/proc/$pid/task" ] || return 1
  for task in /proc/"$pid"/task/*/stat; do
    state="$(sed 's/^.*) \(.\).*$/\1/' "$task" 2>/dev/null)" || continue
    if [ "$state" != "Z" ] && [ "$state" != "X" ]; then
      return 0
    fi
  done
  return 1
}

# Stops the process named in a pid file, if it is still the program that was started.
stop_pidfile() {
  local file="$1" name="$2" pid i
  [ -f "$file" ] || return 0
  pid="$(cat "$file")"
  if alive "$pid" && tr '\0' ' ' < "/proc/$pid/cmdline" | grep -q -- "$name"; then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 200; i++)); do
      alive "$pid" || break
      sleep 0.05
    done
    if alive "$pid"; then
      log "$name ($pid) did not stop, killing it"
      kill -KILL "$pid" 2>/dev/null || true
      for ((i = 0; i < 100; i++)); do alive "$pid" || break; sleep 0.05; done
    fi
  fi
  rm -f "$file"
}

stop() {
  # pcscd first (it removes its socket), then the card: the card holds the lock, so the next
  # stack cannot start before this pcscd has ended.
  stop_pidfile "$dir/pcscd.pid" pcscd
  stop_pidfile "$dir/vcard.pid" vcard
}

# The card database entry of the card, as Windows keeps it: the ATR (REG_BINARY) under the
# card's name, and the loader library registered for it.
write_registry() {
  local atr="$1" hex
  hex="$(echo "$atr" | tr 'A-F' 'a-f' | sed 's/../&,/g; s/,$//')"
  {
    printf 'Windows Registry Editor Version 5.00\n\n'
    printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\%s]\n' "$card_name"
    printf '"ATR"=hex:%s\n' "$hex"
    printf '"80000001"="libmdshim64.so"\n'
  } > "$dir/registry.reg.new"
  mv "$dir/registry.reg.new" "$dir/registry.reg"
}

start() {
  stop  # a stack left over from an interrupted run in this folder
  mkdir -p "$dir/conf"
  cat > "$dir/conf/vpcd" <<CONF
FRIENDLYNAME "Virtual PCD"
DEVICENAME   /dev/null:0x8C7B
LIBPATH      /usr/lib/pcsc/drivers/serial/libifdvpcd.so
CHANNELID    0x8C7B
CONF
  [ -x "$vcard" ] || { log "no vcard tool at $vcard (build first)"; exit 1; }
  [ -x "$probe" ] || { log "no pcsc-probe at $probe (build first)"; exit 1; }

  # The lock stays with the card (it inherits descriptor 9; pcscd closes it) until it ends.
  exec 9>>"$lock"
  if ! flock -w "$timeout" 9; then
    log "another test stack still runs (lock $lock)"
    exit 1
  fi
  # A pcscd that was not started through this script.
  local i other
  for ((i = 0; i < timeout * 10; i++)); do
    other="$(cat /run/pcscd/pcscd.pid 2>/dev/null || true)"
    alive "$other" || break
    [ "$i" -eq 0 ] && log "waiting for the running pcscd ($other) to end"
    sleep 0.1
  done
  if alive "${other:-}"; then
    log "another pcscd ($other) is running; stop it first"
    exit 1
  fi

  trap 'stop; exit 1' INT TERM  # interrupted before ready: nothing is left behind
  pcscd --foreground --config "$dir/conf" < /dev/null > "$dir/pcscd.log" 2>&1 &
  echo $! > "$dir/pcscd.pid"
  # shellcheck disable=SC2086
  "$vcard" --preset "$preset" --slot 0 --counter "$dir/apdus" ${VCARD_ARGS:-} < /dev/null > "$dir/vcard.log" 2>&1 &
  echo $! > "$dir/vcard.pid"
  exec 9>&-

  if ! "$probe" --timeout-ms "$((timeout * 1000))" --reader "${readers[0]}" --reader "${readers[1]}" \
       --card "${readers[0]}"; then
    log "the stack did not become ready; pcscd log:"
    tail -n 20 "$dir/pcscd.log" >&2 || true
    log "vcard log:"
    tail -n 20 "$dir/vcard.log" >&2 || true
    stop
    exit 1
  fi
  if ! alive "$(cat "$dir/pcscd.pid")" || ! alive "$(cat "$dir/vcard.pid")"; then
    log "a process of the stack ended at start"
    stop
    exit 1
  fi
  local atr
  if ! atr="$("$probe" --timeout-ms 5000 --card "${readers[0]}" --atr "${readers[0]}")"; then
    log "no ATR from the card in \"${readers[0]}\""
    stop
    exit 1
  fi
  write_registry "$atr"
  trap - INT TERM
  log "ready: pcscd $(cat "$dir/pcscd.pid"), vcard $(cat "$dir/vcard.pid") ($preset) in \"${readers[0]}\""
}

status() {
  local rc=0 f
  for f in pcscd vcard; do
    if [ -f "$dir/$f.pid" ] && alive "$(cat "$dir/$f.pid")"; then
      echo "$f: running ($(cat "$dir/$f.pid"))"
    else
      echo "$f: not running"
      rc=1
    fi
  done
  return $rc
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) status ;;
  *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac

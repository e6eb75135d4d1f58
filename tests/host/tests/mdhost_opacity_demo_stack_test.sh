#!/usr/bin/env bash
# The demo on an OPACITY card of the stack, set up as its user sets it up. A card that wants its
# pairing code ("code"): first without it, which fails with the PIN refused, then with the
# preset's code put into the credential store under the card's identifier (mdhost --pairing-code).
# Every card ends with "demo: signature verified". On a contactless card neither run sends the
# PIN, the pairing code or a private-key command in the clear (the card's trace, VCARD_ARGS
# --trace). The credential store is a temporary one.
#   mdhost_opacity_demo_stack_test.sh <mdhost> <preset> code|none
set -euo pipefail
mdhost="$1" preset="$2" wants="$3"
trace="${PCSC_STACK_DIR:?}/vcard.log"
work="$(mktemp -d "${TMPDIR:-/tmp}/mdhost-opacity.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data"
fail() {
  echo "mdhost-opacity: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do [ -f "$f" ] && { echo "--- ${f##*/}" >&2; cat "$f" >&2; }; done
  exit 1
}
demo() { "$mdhost" --demo --preset "$preset" --counter "$PCSC_STACK_DIR/apdus" >"$work/$1.out" 2>"$work/$1.err"; }

# Plain commands of the interindustry class that carry the PIN, the pairing code or the use of a
# key other than the card authentication and secure-messaging keys (chained ones included).
plain_secrets() {
  grep -E '^-> [01]0 (20 00 (00|80|98)|24 00 (00|80)|2C |87 [0-9A-F]{2} (9A|9C|9D|8[2-9A-F]|9[0-5]))' "$trace" || true
}

if [ "$wants" = code ]; then
  if demo without; then fail "the demo signed without the pairing code"; fi
  grep -q '^CardAuthenticatePin(u"user") *0x00000000' "$work/without.out" && fail "the PIN was taken without the code"
  grep -q '^CardAuthenticatePin(u"user") *0x8010006A' "$work/without.out" || fail "the PIN was not refused"
fi
"$mdhost" --pairing-code --preset "$preset" >"$work/register.out" 2>"$work/register.err" || fail "the pairing code was not stored"
if [ "$wants" = code ]; then
  grep -q '^pairing code: stored for card [0-9A-F]\{16\}$' "$work/register.out" || fail "no code stored"
else
  grep -q 'wants none' "$work/register.out" || fail "a code was stored for a card that wants none"
fi
demo with || fail "the demo failed"
[ "$(tail -n 1 "$work/with.out")" = "demo: signature verified" ] || fail "the demo's last line is not the verdict"
case "$preset" in
  *-contact*) ;;
  *)
    grep -q '^-> 0C 20 00 80' "$trace" || fail "no card trace with the protected PIN (VCARD_ARGS=--trace)"
    [ -z "$(plain_secrets)" ] || fail "sent in the clear over contactless: $(plain_secrets)"
    ;;
esac
echo "mdhost-opacity: $preset signs"

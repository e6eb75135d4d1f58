#!/usr/bin/env bash
# mdhost --demo --out on the stack: the PIN on standard input, then the evidence checked with the
# openssl command line alone (the signature against the certificate the demo read, the digest
# against the signed text), and a changed text refused.
#   mdhost_out_stack_test.sh <mdhost> <PIN> [mdhost arguments...]
set -euo pipefail
mdhost="$1" pin="$2"
shift 2
work="$(mktemp -d "${TMPDIR:-/tmp}/mdhost-out.XXXXXX")"
trap 'rm -rf "$work"' EXIT
evidence="$work/evidence"
fail() {
  echo "mdhost-out: $*" >&2
  echo "--- stdout" >&2; cat "$work/stdout" >&2
  echo "--- stderr" >&2; cat "$work/stderr" >&2
  exit 1
}

printf '%s\n' "$pin" | "$mdhost" --demo --pin-stdin --out "$evidence" "$@" >"$work/stdout" 2>"$work/stderr" ||
  fail "mdhost failed"
[ "$(tail -n 1 "$work/stdout")" = "demo: signature verified" ] || fail "the demo's last line is not the verdict"
if grep -qF -- "$pin" "$work/stdout" "$work/stderr"; then fail "the PIN was printed"; fi

for file in cardid mscp/cmapfile certificate.der signed.txt digest.sha256 signature.bin signature.der; do
  [ -s "$evidence/$file" ] || fail "$file is missing"
done
[ "$(stat -c %s "$evidence/cardid")" -eq 16 ] || fail "cardid is not the 16 bytes read"
# The container's certificate file as read: the DER certificate itself, or its compressed form.
certfile=$(find "$evidence/mscp" -name 'k[sx]c[0-9a-f][0-9a-f]' | head -n 1)
[ -n "$certfile" ] || fail "no certificate file of the container"
if [ "$(head -c 1 "$certfile" | od -An -tx1 | tr -d ' ')" = "30" ]; then
  cmp -s "$certfile" "$evidence/certificate.der" || fail "certificate.der is not the file read"
fi

openssl x509 -inform DER -in "$evidence/certificate.der" -pubkey -noout >"$work/key.pem" ||
  fail "openssl cannot read the certificate"
openssl dgst -sha256 -verify "$work/key.pem" -signature "$evidence/signature.der" "$evidence/signed.txt" ||
  fail "openssl does not verify the signature"
openssl dgst -sha256 -binary "$evidence/signed.txt" | cmp -s - "$evidence/digest.sha256" ||
  fail "digest.sha256 is not the SHA-256 of signed.txt"
# The signed digest on its own (RSA: PKCS #1 v1.5 with its DigestInfo).
options=()
if openssl pkey -pubin -in "$work/key.pem" -noout -text | grep -q '^Modulus:'; then
  options=(-pkeyopt digest:sha256)
fi
openssl pkeyutl -verify -pubin -inkey "$work/key.pem" "${options[@]}" -in "$evidence/digest.sha256" \
  -sigfile "$evidence/signature.der" >/dev/null || fail "openssl does not verify the signed digest"

printf 'another text' >"$work/other.txt"
if openssl dgst -sha256 -verify "$work/key.pem" -signature "$evidence/signature.der" "$work/other.txt" \
     >/dev/null 2>&1; then
  fail "openssl verifies the signature over another text"
fi
# A second run does not write over this run's evidence.
if printf '%s\n' "$pin" | "$mdhost" --demo --pin-stdin --out "$evidence" "$@" >/dev/null 2>&1; then
  fail "a second run wrote into the folder of the first"
fi
echo "mdhost-out: the signature verifies with openssl"

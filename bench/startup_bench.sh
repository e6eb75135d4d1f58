#!/usr/bin/env bash
# Whole processes of the minidriver side by side with their plain counterparts, in one run:
#
#   bench/startup_bench.sh [ROUNDS]      (default 21; needs a build with -DMD_BUILD_BENCH=ON)
#
# 1. demo: `mdhost --demo` on the default preset (tavrin-0242) over the real pcscd and vpcd
#    (tests/pcsc-stack.sh, started here with the card's trace on), against apdu_replay sending
#    the command APDUs that the card received during one demo, taken from its trace; also the
#    replay with the PC/SC work the minidriver adds (a status request before every command; three
#    more connections to pcscd: the reader listing at load, the reader monitor's context and its
#    cancel at exit, which pcsc-lite sends on a connection of its own), and that with OpenSSL's
#    first use (loaded, its first random bytes and digest), which the demo's card work needs.
# 2. load: load_probe of the loader library (its dlopen: mdcore64, the libraries they need, their
#    start-up), also in a host that has libstdc++ already, and the load of the libraries they need
#    without them, against load_probe of libcrypto alone:
#    once with the stack running (its two readers: the start-up makes a cache section for each)
#    and once after it stopped (no reader, unless another pcscd runs).
# Each table gives the medians and their ratio to the plain side (the last row). Environment:
# BUILD_DIR (build), LIBRARY (the loader to measure, $BUILD_DIR/libmdshim64.so), MDHOST;
# BASELINE, a folder with copies of an earlier build's libmdshim64.so, libmdcore64.so and mdhost:
# its rows ("... (baseline)") come into the same tables, so that before and after are timed in
# one run.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
rounds="${1:-21}"
library="$(realpath "${LIBRARY:-$build/libmdshim64.so}")"
mdhost="${MDHOST:-$build/tests/host/mdhost}"
for tool in "$build/bench/process_bench" "$build/bench/apdu_replay" "$build/bench/load_probe" "$mdhost"; do
  [ -x "$tool" ] || { echo "startup_bench: no $tool (configure with -DMD_BUILD_BENCH=ON and build)" >&2; exit 1; }
done

export PCSC_STACK_DIR="${PCSC_STACK_DIR:-/tmp/pcsc-stack-bench-$(id -u)}"
export VCARD_PRESET=tavrin-0242 VCARD_ARGS=--trace
export VCARD="$build/tests/card/vcard" PCSC_PROBE="$build/tests/card/pcsc-probe"
tests/pcsc-stack.sh start
trap 'tests/pcsc-stack.sh stop' EXIT
export MD_REGISTRY_FILE="$PCSC_STACK_DIR/registry.reg"
demo=("$mdhost" --library "$library" --demo --counter "$PCSC_STACK_DIR/apdus")
baseline_demo=() baseline_load=()
if [ -n "${BASELINE:-}" ]; then
  baseline="$(realpath "$BASELINE")"
  baseline_demo=(-- "mdhost --demo (baseline)" "$baseline/mdhost" --library "$baseline/libmdshim64.so" --demo
                 --counter "$PCSC_STACK_DIR/apdus")
  baseline_load=(-- "dlopen libmdshim64.so (baseline)" "$build/bench/load_probe" "$baseline/libmdshim64.so")
fi

# The commands of one demo, as the card received them.
before=$(wc -l < "$PCSC_STACK_DIR/vcard.log")
"${demo[@]}" > /dev/null
tail -n "+$((before + 1))" "$PCSC_STACK_DIR/vcard.log" | grep '^-> ' > "$PCSC_STACK_DIR/demo.apdus"
echo "demo: $(wc -l < "$PCSC_STACK_DIR/demo.apdus") command APDUs replayed"
"$build/bench/process_bench" --rounds "$rounds" \
  -- "mdhost --demo" "${demo[@]}" "${baseline_demo[@]}" \
  -- "apdu_replay --status --contexts 3" "$build/bench/apdu_replay" --status --contexts 3 "$PCSC_STACK_DIR/demo.apdus" \
  -- "the same --openssl" "$build/bench/apdu_replay" --status --contexts 3 --openssl "$PCSC_STACK_DIR/demo.apdus" \
  -- "apdu_replay" "$build/bench/apdu_replay" "$PCSC_STACK_DIR/demo.apdus"
load() {
  "$build/bench/process_bench" --rounds "$rounds" --printed \
    -- "dlopen $(basename "$library")" "$build/bench/load_probe" "$library" \
    -- "the same after libstdc++" "$build/bench/load_probe" --preload libstdc++.so.6 "$library" \
    -- "the libraries they need" "$build/bench/load_probe" libcrypto.so.3 libpcsclite.so.1 libstdc++.so.6 \
       libcxxasn1.so.0 libcbor.so.0.8 libz.so.1 \
    "${baseline_load[@]}" \
    -- "dlopen libcrypto.so.3" "$build/bench/load_probe" libcrypto.so.3
}
echo "load, stack running:"
load
tests/pcsc-stack.sh stop
trap - EXIT
echo "load, after the stack stopped:"
load

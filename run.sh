#!/usr/bin/env bash
# ./run.sh test   install what is missing, build, run every test
# ./run.sh build  install what is missing and build
# ./run.sh demo   the main job (see README)
# ./run.sh fuzz [SECONDS] [JOBS]  every fuzz target for SECONDS (default 60), JOBS at a time (default: cores)
# ./run.sh sanitize [thread]  the tests built with address,undefined (or thread) sanitizers
# ./run.sh coverage [TARGET...]  the fuzz corpora replayed in a coverage build (build-cov/functions.txt)
# ./run.sh coverage-check NAME...  the replay's execution counts of the functions named NAME
set -euo pipefail
cd "$(dirname "$0")"
BUILD_DIR=${BUILD_DIR:-build}
# Every build of this script: -O2 with line tables only (what backtraces, the sanitizers and the
# fuzzers' reports need; full debug info costs a third more compile time); the test programs at
# -Og (half the compile time of -O2 -g; the libraries they test keep -O2) with one precompiled
# header of GoogleTest; libraries and test programs in unity batches of eight sources.
BUILD_FLAGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
             -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DMD_TEST_CODE_OPTIONS=-Og
             -DMD_TEST_PRECOMPILED_HEADERS=ON -DMD_UNITY_BUILD=ON)

# The packages of .ci/packages and those named, installed when missing.
install_packages() {
  local missing=()
  while read -r pkg; do
    [ -z "$pkg" ] || [ "${pkg#\#}" != "$pkg" ] && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done < <(cat .ci/packages; printf '%s\n' "$@")
  if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "missing packages (run as root to install): ${missing[*]}" >&2
      exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

build() {
  install_packages
  cmake -S . -B "$BUILD_DIR" -G Ninja "${BUILD_FLAGS[@]}"
  cmake --build "$BUILD_DIR" -j "$(nproc)"
}

# One fuzz target for $2 seconds: new inputs go to its own corpus folder, findings next to it.
fuzz_one() {
  local name=$1 seconds=$2 dir=build-fuzz/runs/$1 dict=()
  mkdir -p "$dir/corpus"
  rm -f "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* "$dir"/slow-unit-*
  if [ -f "fuzz/$name.dict" ]; then dict=(-dict="fuzz/$name.dict")
  elif [ -f "fuzz/${name%%_*}.dict" ]; then dict=(-dict="fuzz/${name%%_*}.dict"); fi
  # OpenSSL has no frame pointers: the suppressions need full stacks where our crypto code runs.
  local unwind=1
  grep -Eq "^md_fuzz_target\($name .*(sc_crypto|sc_piv|md_settings|md_card|md_entry)" fuzz/targets.cmake && unwind=0
  # The entry-point targets make thousands of allocations per input, and recording each one's stack
  # takes a sixth of their time: they keep two frames of it (a finding replayed alone shows all).
  local stacks=""
  grep -Eq "^md_fuzz_target\($name .*md_demo_linked" fuzz/targets.cmake && stacks=:malloc_context_size=2
  ASAN_OPTIONS=fast_unwind_on_malloc=$unwind$stacks LSAN_OPTIONS=suppressions="$PWD/tests/sanitizer/lsan.supp" \
  nice "build-fuzz/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$dir/" "${dict[@]}" "$dir/corpus" "fuzz/corpus/$name" >"$dir/log" 2>&1 || true
  local execs cov findings
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  cov=$( (grep -o 'cov: [0-9]*' "$dir/log" || true) | tail -1 | cut -d' ' -f2)
  findings=$(find "$dir" -maxdepth 1 -name 'crash-*' -o -maxdepth 1 -name 'leak-*' -o -maxdepth 1 -name 'timeout-*' \
             -o -maxdepth 1 -name 'oom-*' | wc -l)
  printf '%-34s executions %10s  coverage %6s  findings %s%s\n' "$name" "${execs:-0}" "${cov:-0}" "$findings" \
    "$([ "$findings" -eq 0 ] || echo "  (see $dir/log)")"
}

fuzz() {
  local seconds=${1:-60} jobs=${2:-$(nproc)}
  install_packages
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja "${BUILD_FLAGS[@]}" -DMD_BUILD_FUZZ=ON \
    >/dev/null
  cmake --build build-fuzz -j "$(nproc)" --target md_fuzz
  local targets running=0
  targets=$(sed -n 's/^md_fuzz_target(\([A-Za-z0-9_]*\).*/\1/p' fuzz/targets.cmake)
  mkdir -p build-fuzz/runs
  for name in $targets; do
    if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
    fuzz_one "$name" "$seconds" > "build-fuzz/runs/$name.line" &
    running=$((running + 1))
  done
  wait
  local failed=0
  for name in $targets; do
    cat "build-fuzz/runs/$name.line"
    grep -q 'findings 0$' "build-fuzz/runs/$name.line" || failed=1
  done
  return $failed
}

# The main job: the PC/SC test stack (own pcscd, vpcd, the virtual card with a key and its
# certificate in container 0) in a temporary folder, the card's pairing code where it wants one
# (mdhost --pairing-code), the demo sequence through the delivered libraries (mdhost --demo), and
# the stack stopped by its process ids, also on failure.
demo() {
  build
  local tmp rc=0
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/md-demo.XXXXXX")
  export PCSC_STACK_DIR="$tmp/stack" VCARD="$BUILD_DIR/tests/card/vcard" PCSC_PROBE="$BUILD_DIR/tests/card/pcsc-probe"
  export VCARD_PRESET="${VCARD_PRESET:-tavrin-0242}" PCSC_STACK_TIMEOUT="${PCSC_STACK_TIMEOUT:-60}"
  local pids=() names=(pcscd vcard)
  # A left process id is the stack's only while it runs with the stack's program on its command
  # line (as tests/pcsc-stack.sh checks); an id the system gave to another process is left alone.
  demo_stop() {
    tests/pcsc-stack.sh stop || true
    local i pid
    for i in "${!pids[@]}"; do
      pid=${pids[$i]}
      if grep -qv ') Z' /proc/"$pid"/task/*/stat 2>/dev/null &&
         tr '\0' ' ' < /proc/"$pid"/cmdline 2>/dev/null | grep -q -- "${names[$i]}"; then
        echo "demo: process $pid (${names[$i]}) of the stack is still running" >&2
        kill -KILL "$pid" 2>/dev/null || true
        rc=1
      fi
    done
    rm -rf "$tmp"
  }
  trap 'demo_stop; exit 1' INT TERM
  # The stack waits at most PCSC_STACK_TIMEOUT seconds for the machine-wide lock and for its
  # readiness (polled with SCardListReaders), then gives up and says why.
  if ! tests/pcsc-stack.sh start; then
    echo "demo: the PC/SC test stack did not start (see above)" >&2
    demo_stop
    trap - INT TERM
    return 1
  fi
  pids=("$(cat "$PCSC_STACK_DIR/pcscd.pid")" "$(cat "$PCSC_STACK_DIR/vcard.pid")")
  # The card's user sets it up first: a contactless OPACITY card that wants its pairing code gets
  # it in the credential store (this run's own, in the temporary folder) under its identifier.
  export XDG_DATA_HOME="$tmp/data" MD_REGISTRY_FILE="$PCSC_STACK_DIR/registry.reg"
  "$BUILD_DIR/tests/host/mdhost" --pairing-code --reader "Virtual PCD 00 00" --preset "$VCARD_PRESET" || rc=$?
  if [ "$rc" -eq 0 ]; then
    "$BUILD_DIR/tests/host/mdhost" --demo --reader "Virtual PCD 00 00" --preset "$VCARD_PRESET" \
      --counter "$PCSC_STACK_DIR/apdus" || rc=$?
  fi
  demo_stop
  trap - INT TERM
  [ "$rc" -eq 0 ] || echo "demo: failed (exit $rc)" >&2
  return "$rc"
}

# The test suite with the sanitizers, in a build folder of its own (g++).
sanitize() {
  local mode=${1:-address} dir flags regex=()
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  if [ "$mode" = thread ]; then
    dir=build-tsan flags=thread
    # gcc 12's ThreadSanitizer does not intercept pthread_mutex_clocklock, which the named
    # mutexes wait with: their lock order is not reported.
    export TSAN_OPTIONS=halt_on_error=1:report_mutex_bugs=0:second_deadlock_stack=1
    regex=(-R 'Thread|Mutex|Notifier|KeepAlive|Concurr|Parallel|TaskDialog|PromptTest|DialogPassTest')
  else
    dir=build-sanitize flags=address,undefined
    export ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0:abort_on_error=0
    export LSAN_OPTIONS=suppressions=$PWD/tests/sanitizer/lsan.supp:print_suppressions=0
    # Our IFD handler is loaded into pcscd: the tests start pcscd through the wrapper.
    MD_SANITIZER_RUNTIME=$(g++ -print-file-name=libasan.so)
    export MD_SANITIZER_RUNTIME PATH=$PWD/tests/sanitizer/bin:$PATH
  fi
  install_packages
  cmake -S . -B "$dir" -G Ninja "${BUILD_FLAGS[@]}" -DMD_SANITIZE="$flags" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "${regex[@]}"
}

# The fuzz corpora (fuzz/corpus/<t> and build-fuzz/runs/<t>/corpus) replayed once in a build with
# clang's source-based coverage instead of the sanitizers; every function of our own sources with
# its execution count goes to build-cov/functions.txt (count, name, file).
coverage() {
  local targets=("$@") launcher=() objects=() name failed=0
  install_packages llvm
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  CC=clang CXX=clang++ cmake -S . -B build-cov -G Ninja "${BUILD_FLAGS[@]}" "${launcher[@]}" -DMD_BUILD_FUZZ=ON \
    -DMD_FUZZ_COVERAGE=ON >/dev/null
  [ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(sed -n 's/^md_fuzz_target(\([A-Za-z0-9_]*\).*/\1/p' fuzz/targets.cmake)
  cmake --build build-cov -j "$(nproc)" --target "${targets[@]/%/_fuzz}"
  rm -rf build-cov/profiles && mkdir -p build-cov/profiles
  for name in "${targets[@]}"; do
    local dirs=(fuzz/corpus/"$name")
    [ -d "build-fuzz/runs/$name/corpus" ] && dirs+=("build-fuzz/runs/$name/corpus")
    LLVM_PROFILE_FILE="build-cov/profiles/$name.profraw" "build-cov/fuzz/${name}_fuzz" -runs=0 -timeout=25 \
      "${dirs[@]}" >"build-cov/profiles/$name.log" 2>&1 || { echo "coverage: $name failed (build-cov/profiles/$name.log)" >&2; failed=1; }
    objects+=(-object "build-cov/fuzz/${name}_fuzz")
  done
  llvm-profdata merge -sparse build-cov/profiles/*.profraw -o build-cov/profiles/all.profdata
  # Our own sources only: not the system's headers, the generated ASN.1 code, tests or fuzz targets.
  llvm-cov export -format=text -instr-profile=build-cov/profiles/all.profdata "${objects[@]}" \
    -ignore-filename-regex='^/usr/|/build-cov/|/(tests|testing|fuzz)/' >build-cov/coverage.json
  python3 - "$PWD" <<'PY'
import json, subprocess, sys
root = sys.argv[1] + "/"
data = json.load(open("build-cov/coverage.json"))["data"][0]
own = lambda f: f.startswith(root) and f[len(root):].split("/")[0] in ("minidriver", "scframework", "platform", "loader")
rows = []
for fn in data["functions"]:
    if not own(fn["filenames"][0]):
        continue
    name = fn["name"].split(":", 1)[1] if ":" in fn["name"] else fn["name"]  # file-local: "file:name"
    rows.append((fn["count"], name, fn["filenames"][0][len(root):]))
names = subprocess.run(["llvm-cxxfilt"], input="\n".join(r[1] for r in rows), capture_output=True, text=True,
                       check=True).stdout.split("\n")
with open("build-cov/functions.txt", "w") as out:
    for (count, _, path), demangled in sorted(zip(rows, names), key=lambda r: (r[0][2], r[1])):
        out.write(f"{count}\t{demangled}\t{path}\n")
lines = [0, 0]; funcs = [0, 0]
for f in data["files"]:
    if own(f["filename"]):
        s = f["summary"]
        lines[0] += s["lines"]["covered"]; lines[1] += s["lines"]["count"]
        funcs[0] += s["functions"]["covered"]; funcs[1] += s["functions"]["count"]
pct = lambda c, n: 100.0 * c / n if n else 0.0
print(f"coverage of our own sources: lines {lines[0]}/{lines[1]} ({pct(*lines):.1f}%), "
      f"functions {funcs[0]}/{funcs[1]} ({pct(*funcs):.1f}%); per function: build-cov/functions.txt")
PY
  return $failed
}

case "${1:-}" in
  build)
    build
    ;;
  test)
    build
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
    ;;
  demo)
    demo
    ;;
  fuzz)
    fuzz "${2:-60}" "${3:-}"
    ;;
  sanitize)
    sanitize "${2:-address}"
    ;;
  coverage)
    shift
    coverage "$@"
    ;;
  coverage-check)
    shift
    for name in "$@"; do
      grep -F -- "$name" build-cov/functions.txt || echo "coverage-check: no function of build-cov/functions.txt is named $name" >&2
    done
    ;;
  *)
    echo "usage: $0 test|build|demo|fuzz [SECONDS] [JOBS]|sanitize [thread]|coverage [TARGET...]|coverage-check NAME..." >&2
    exit 2
    ;;
esac

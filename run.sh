#!/usr/bin/env bash
# ./run.sh test   install what is missing, build, run every test
# ./run.sh build  install what is missing and build
# ./run.sh demo   the main job (see README)
set -euo pipefail
cd "$(dirname "$0")"
BUILD_DIR=${BUILD_DIR:-build}

install_packages() {
  local missing=()
  while read -r pkg; do
    [ -z "$pkg" ] || [ "${pkg#\#}" != "$pkg" ] && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done < .ci/packages
  if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "missing packages (run as root to install): ${missing[*]}" >&2
      exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y "${missing[@]}"
  fi
}

build() {
  install_packages
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$BUILD_DIR" -j "$(nproc)"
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
    build
    echo "There is no main job yet: the minidriver's entry points are still being built."
    echo "The libraries are in $BUILD_DIR: $(ls "$BUILD_DIR"/lib*.so 2>/dev/null | tr '\n' ' ')"
    ;;
  *)
    echo "usage: $0 test|build|demo" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# Configures and builds one flavour into build/<flavour>.
#   scripts/build.sh dynamic|static|asan|tsan|fuzz [extra cmake args...]
# fuzz: the libFuzzer targets of fuzz/ (clang-16; see fuzz/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-dynamic}
shift || true

version=$(git describe --tags --always 2>/dev/null || echo "")
[[ $version == v* ]] || version="v0.0.0"
branch=$(git rev-parse --abbrev-ref HEAD 2>/dev/null || echo "")
hash=$(git rev-parse HEAD 2>/dev/null || echo "")
# To the minute: only the small version library is rebuilt when it changes.
build_ts=$(date -u '+%Y-%m-%d %H:%M')

args=(-G Ninja -DVersion="$version" -DGitBranch="$branch" -DGitHash="$hash" -DBuildTS="$build_ts")
case $flavour in
  dynamic) ;;
  static) args+=(-DVORNIK_STATIC=ON) ;;
  asan) args+=(-DVORNIK_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan) args+=(-DVORNIK_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug) ;;
  fuzz)
    # Only the fuzz targets (and the libraries they link) unless VORNIK_TARGETS says otherwise.
    export CC=clang-16 CXX=clang++-16
    args+=(-DVORNIK_FUZZ=ON)
    VORNIK_TARGETS=${VORNIK_TARGETS:-fuzzers}
    ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac

cmake -S . -B "build/$flavour" "${args[@]}" "$@" >/dev/null
# VORNIK_TARGETS limits the build to the named targets.
# shellcheck disable=SC2086
cmake --build "build/$flavour" -j "$(nproc)" ${VORNIK_TARGETS:+--target $VORNIK_TARGETS}

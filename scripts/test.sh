#!/usr/bin/env bash
# The README's test command: installs the dependencies, then builds and tests
# every flavour (dynamic, static, ASan+UBSan, TSan).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

flavours=${VORNIK_FLAVOURS:-"dynamic static asan tsan"}
for flavour in $flavours; do
  echo "=== $flavour: build"
  scripts/build.sh "$flavour"
  echo "=== $flavour: test"
  (cd "build/$flavour" && ctest --output-on-failure -j "$(nproc)")
done

for bin in build/static/cmd/vornik-baremetal-assist-client build/static/extkeeper/extkeeper; do
  if [[ -x $bin ]]; then
    file "$bin" | grep -q "statically linked" || { echo "$bin is not statically linked" >&2; exit 1; }
  fi
done
echo "=== all flavours passed"

#!/usr/bin/env bash
# The README's test command: installs the dependencies, then builds and tests
# every flavour (dynamic, static, ASan+UBSan, TSan), then fuzzes briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# Every flavour runs the unit tests and the end-to-end suite against its own
# programs, except TSan, which builds and runs the tests of threaded code only,
# and fuzz, which builds the fuzz targets and runs each for a few seconds.
flavours=${VORNIK_FLAVOURS:-"dynamic static asan tsan fuzz"}
for flavour in $flavours; do
  echo "=== $flavour: build"
  if [[ $flavour == fuzz ]]; then
    VORNIK_FUZZ_JOBS=${VORNIK_FUZZ_JOBS:-$(nproc)} scripts/fuzz.sh "${VORNIK_FUZZ_SECONDS:-15}"
  elif [[ $flavour == tsan ]]; then
    VORNIK_TARGETS=help scripts/build.sh tsan >/dev/null  # configure only
    targets=$(cd build/tsan && ctest -N -L concurrency | awk '/Test +#/ {print $3}')
    VORNIK_TARGETS="$targets" scripts/build.sh tsan
    echo "=== $flavour: test"
    (cd build/tsan && ctest --output-on-failure -j "$(nproc)" -L concurrency)
  else
    scripts/build.sh "$flavour"
    echo "=== $flavour: test"
    (cd "build/$flavour" && ctest --output-on-failure -j "$(nproc)")
  fi
done

for bin in build/static/cmd/vornik-baremetal-assist-client build/static/extkeeper/extkeeper; do
  if [[ -x $bin ]]; then
    file "$bin" | grep -q "statically linked" || { echo "$bin is not statically linked" >&2; exit 1; }
  fi
done
echo "=== all flavours passed"

#!/usr/bin/env bash
# Builds the static flavour and packs it as a Debian package:
#   build/static/vornik-baremetal-assist-client_<version>_<arch>.deb
# installing into /opt/vornik-baremetal-assist-client (see README).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/build.sh static
rm -f build/static/*.deb
(cd build/static && cpack -G DEB)
ls -1 build/static/*.deb

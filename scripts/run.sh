#!/usr/bin/env bash
# The README's run command: installs dependencies, builds, runs the agent.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh dynamic >/dev/null
exec build/dynamic/cmd/vornik-baremetal-assist-client version

#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${SONARA_BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/install.sh"
bash "$ROOT/scripts/build.sh"
cd "$BUILD"
ctest --output-on-failure -j "${SONARA_TEST_JOBS:-$(nproc)}" "$@"
# The fuzz targets: committed inputs, then a short bounded run of each.
bash "$ROOT/scripts/fuzz.sh"

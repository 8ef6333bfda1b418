#!/usr/bin/env bash
# Configures and builds Sonara into build/ (or $SONARA_BUILD_DIR).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${SONARA_BUILD_DIR:-$ROOT/build}"
JOBS="${SONARA_JOBS:-$(nproc)}"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE="${SONARA_BUILD_TYPE:-Release}" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

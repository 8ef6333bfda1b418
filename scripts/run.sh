#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: for now the audio
# device listing diagnostic.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${SONARA_BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/install.sh"
bash "$ROOT/scripts/build.sh"
exec "$BUILD/sonara_engine/sonara_devices" "$@"

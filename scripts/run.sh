#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: the live run of the
# command line `sonara` (subtitles of what the default microphone hears, until
# Ctrl+C). Arguments are passed to it: scripts/run.sh --list-devices,
# scripts/run.sh --device 3 -s en --transcribe-only, scripts/run.sh --help.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${SONARA_BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/install.sh"
bash "$ROOT/scripts/build.sh"

# The voice-activity model comes with the install (deps/silero, checked by its
# SHA-256). Unless the default models root holds one already, it is put where
# the model management takes over loose model files on the next start.
MODELS="${XDG_DATA_HOME:-$HOME/.local/share}/Sonara/model"
if [ ! -e "$MODELS/silero-vad-v4/silero-onnx" ] && [ ! -e "$MODELS/vad/silero_vad_v4.onnx" ] \
   && [ -f "$ROOT/deps/silero/silero_vad.onnx" ]; then
  mkdir -p "$MODELS/vad"
  cp "$ROOT/deps/silero/silero_vad.onnx" "$MODELS/vad/silero_vad_v4.onnx"
  echo "语音活动检测模型已放入: $MODELS/vad/silero_vad_v4.onnx"
fi

exec "$BUILD/sonara_engine/sonara" "$@"

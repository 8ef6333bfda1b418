// The speech library's voice-activity package: what the engine and the
// whole-file recognition pipeline take from it.
//
//   #include "voxmill/vad/vad.h"
//   voxmill::StreamingVadManager vad(cfg);
//   auto spans = voxmill::get_speech_timestamps(samples, options);
#pragma once

#include "voxmill/vad/get_speech_timestamps.h"
#include "voxmill/vad/load_audio.h"
#include "voxmill/vad/streaming.h"

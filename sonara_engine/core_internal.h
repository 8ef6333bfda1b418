// Pieces of the engine that tests reach directly: the subtitle file form.
#pragma once

#include <string>
#include <vector>

#include "voxmill/core/base.h"

namespace sonara {

// One subtitle cue; times in seconds from the start of the audio.
struct SrtCue {
  double start = 0.0;
  double end = 0.0;
  std::string text;
  bool operator==(const SrtCue&) const = default;
};

// The cues of a recognition: blank segments left out, texts trimmed, times
// clamped into [previous end, duration] so they never go back or past the audio.
std::vector<SrtCue> srt_cues(const voxmill::TranscriptionResult& result, double duration);

// SubRip text: "N\nHH:MM:SS,mmm --> HH:MM:SS,mmm\ntext\n\n" per cue, numbered
// from 1; a blank line inside a text is folded so it cannot end the cue.
std::string build_srt(const std::vector<SrtCue>& cues);

}  // namespace sonara

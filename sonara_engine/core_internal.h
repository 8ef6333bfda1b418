// Pieces of the engine that tests reach directly: the subtitle file form and
// the recogniser's thread cap.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "common/jsonio.h"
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

// The recogniser's load options with its decode threads ("n_threads",
// "num_threads") lowered to what a machine with `cores` cores has free while
// `reserved` threads of ours run beside the decode (the live segmenter):
// cores - reserved, at least 1, on 4 cores or more; all the cores below that,
// where a decode thread less would cost far more than the little time those
// threads take. More busy threads than cores only make every one of them
// slower. Other options, values that are no number, and everything when
// `cores` is 0 (unknown) pass unchanged.
Json cap_decode_threads(Json options, unsigned cores, unsigned reserved);

// Why one line's translation failed, as the subtitle callback reports it.
struct TranslationFailure {
  std::string cause;     // one Chinese sentence
  bool lasting = false;  // no network, proxy or name lookup, a refused key
};
// The failure a translator raised: an HTTP failure anywhere in its chain is
// named by what the user can act on; anything else by its message.
TranslationFailure translation_failure(const std::exception_ptr& error);

// The cores this process may run on: on Linux those of the calling thread's
// affinity mask (taskset, a container's CPU set), elsewhere, or when the mask
// cannot be read, the machine's count; 0 when unknown.
unsigned usable_cores();

}  // namespace sonara

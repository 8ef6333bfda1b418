// Speech spans of a whole recording, found with the Silero detector; the
// whole-file recognition pipeline decodes each span on its own.
//
//   voxmill::SpeechTimestampOptions o;  o.model_path = path;
//   for (auto s : voxmill::get_speech_timestamps(samples, o)) decode(s.start, s.end);
//
// Each call builds its own detector, so calls share no state and may run on
// different threads at once.
#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "common/jsonio.h"

namespace voxmill {

struct SpeechTimestampOptions {
  std::filesystem::path model_path;   // Silero v4 model file
  int sample_rate = 16000;            // Hz of the samples given
  double threshold = 0.5;             // speech probability that opens a span
  int min_speech_duration_ms = 250;   // shorter spans are dropped
  int min_silence_duration_ms = 100;  // a pause must last this long to close a span
  int speech_pad_ms = 30;             // added on both sides of a span
  bool use_directml = false;          // ask for DirectML before the CPU
};

struct SpeechSpan {
  double start = 0.0;  // seconds from the start of the recording
  double end = 0.0;
  bool operator==(const SpeechSpan&) const = default;
};

// Spans in order, not overlapping, within the recording. Rates other than 8000
// and 16000 Hz are resampled to 16000 Hz for the detector; times are in
// seconds either way. Samples are clipped to [-1, 1] before they reach the
// detector (it would take louder float frames for 16-bit values). Throws
// sonara::ValueError for a rate below 1 and whatever the detector's
// construction throws.
std::vector<SpeechSpan> get_speech_timestamps(std::span<const float> samples, const SpeechTimestampOptions& options);

// {"start": s, "end": e} maps, as the recognition pipeline reads them.
sonara::Json speech_spans_to_json(const std::vector<SpeechSpan>& spans);

}  // namespace voxmill

// The engine's voice-activity settings and their dictionary form.
//
//   sonara::VADConfig cfg;             // every default
//   cfg.max_duration = 8.0;            // seconds
//   sonara::Json d = cfg.to_dict();    // eleven keys in field order
//
// Durations are seconds unless the field name ends in _ms. Every numeric
// field has a range the detector and the segmenter can serve (below);
// from_dict and validate() refuse a value outside it, naming the field.
// A plain record: no lock; DEFAULT_GATESETTINGS is shared by the whole process.
#pragma once

#include <string>

#include "common/jsonio.h"

namespace sonara {

// Ranges of the settings, bounds included.
inline constexpr int VAD_MIN_SAMPLE_RATE = 1000;      // Hz
inline constexpr int VAD_MAX_SAMPLE_RATE = 384000;    // Hz
inline constexpr int VAD_MAX_FRAME_DURATION_MS = 1000;  // from 1 ms
inline constexpr double VAD_MAX_DURATION_S = 600.0;   // every duration field, from 0 s
inline constexpr int VAD_MAX_FRAMES = 1000;           // every frame count, from 0
// The prefill is kept as audio: prefill frames x frame length at most this.
inline constexpr int VAD_MAX_PREFILL_MS = 60000;

struct VADConfig {
  std::string backend = "silero";     // only Silero exists; the segmenter ignores this
  int sample_rate = 16000;            // Hz
  int frame_duration_ms = 30;         // detector frame length
  double min_duration = 1.0;          // s; only turned into a sample count
  double max_duration = 10.0;         // s; an open segment is cut at this length
  double silence_duration = 0.5;      // s; not used
  double noise_threshold = 0.1;       // s; shorter segments are dropped
  double silero_threshold = 0.5;      // speech probability
  int silero_onset_frames = 2;        // frames
  int silero_hangover_frames = 15;    // frames
  int silero_prefill_frames = 15;     // frames

  bool operator==(const VADConfig&) const = default;

  // All eleven fields keyed by name, in field order, values as stored.
  Json to_dict() const;

  // A record from the entries of `data` whose keys name fields; missing fields
  // keep their defaults and unknown keys are dropped silently. Throws
  // TypeError when `data` is not an object, or when a value has the wrong
  // kind (integer fields take integers, real fields any number, `backend`
  // text); ValueError when a number lies outside its field's range (checked
  // before any conversion). Both messages name the key and the value.
  static VADConfig from_dict(const Json& data);

  // Throws ValueError naming the first field outside its range and its value.
  void validate() const;
};

// One record with every default, shared process-wide.
extern VADConfig DEFAULT_GATESETTINGS;

}  // namespace sonara

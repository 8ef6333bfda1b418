/*
 * Cuts a whole recording into speech spans by scoring fixed windows in order and applying two
 * thresholds. Audio is first brought to a rate the detector takes, and from then on every length
 * and position counts samples at that rate. A span opens at the upper threshold and closes after
 * enough quiet below the lower one; padding and the change to seconds come last, once all
 * neighbours are known.
 */
#include "voxmill/vad/get_speech_timestamps.h"

#include <algorithm>

#include "common/audiofile.h"
#include "common/errors.h"
#include "voxmill/vad/gatenet.h"
#include "voxmill/vad/load_audio.h"

namespace voxmill {

namespace {

// Sample offsets, end exclusive; signed, so that subtracting the pad can go below zero before it
// is clamped.
struct Span {
  long start;
  long end;
};

}  // namespace

std::vector<SpeechSpan> get_speech_timestamps(std::span<const float> samples, const SpeechTimestampOptions& o) {
  if (o.sample_rate < 1) throw sonara::ValueError("采样率必须为正整数: " + std::to_string(o.sample_rate));
  // A rate far below the detector's would be resampled up by the same factor.
  if (o.sample_rate < sonara::MIN_AUDIO_FILE_RATE || o.sample_rate > sonara::MAX_AUDIO_FILE_RATE) {
    throw sonara::ValueError("采样率超出范围 [" + std::to_string(sonara::MIN_AUDIO_FILE_RATE) + ", " +
                             std::to_string(sonara::MAX_AUDIO_FILE_RATE) + "]: " + std::to_string(o.sample_rate));
  }
  // Left absent, this makes the detector use the platform's default providers.
  std::optional<std::vector<std::string>> providers;
  if (o.use_directml) providers = std::vector<std::string>{"DmlExecutionProvider", CPU_PROVIDER};

  // The detector runs at 8 or 16 kHz; anything else is brought to 16 kHz.
  int rate = o.sample_rate;
  std::vector<float> resampled;
  std::span<const float> audio = samples;
  if (rate != 8000 && rate != 16000) {
    resampled = resample_audio(samples, rate, 16000);
    // A view into resampled, which must live as long as audio is read.
    audio = resampled;
    rate = 16000;
  }
  SileroVadOnnx vad(o.model_path, providers, o.threshold, rate);

  const long window = rate == 16000 ? 512 : 256;
  const long total = static_cast<long>(audio.size());
  // At 16 kHz the defaults give 4000 samples of speech, 1600 of silence and 480 of padding.
  const long min_speech = static_cast<long>(rate) * o.min_speech_duration_ms / 1000;
  const long min_silence = static_cast<long>(rate) * o.min_silence_duration_ms / 1000;
  const long pad = static_cast<long>(rate) * o.speech_pad_ms / 1000;
  // The lower threshold stops flicker around the upper one: 0.5 gives 0.35, and 0.1 would give
  // -0.05, so it is held at 0.01.
  const double neg_threshold = std::max(o.threshold - 0.15, 0.01);

  std::vector<Span> spans;
  bool triggered = false;
  long start = 0;
  long temp_end = -1;
  std::vector<float> frame(static_cast<size_t>(window));
  for (long pos = 0; pos < total; pos += window) {
    const long n = std::min(window, total - pos);
    for (long i = 0; i < window; ++i) {
      // The last window is filled up with zeros: 1000 samples at 16 kHz give a second window of
      // 488 samples and 24 zeros.
      frame[static_cast<size_t>(i)] = i < n ? std::clamp(audio[static_cast<size_t>(pos + i)], -1.0f, 1.0f) : 0.0f;
    }
    const double p = vad.get_prob(frame);
    if (p >= o.threshold) {
      temp_end = -1;
      if (!triggered) {
        triggered = true;
        start = pos;
      }
      continue;
    }
    if (triggered && p < neg_threshold) {
      // Marks where the quiet began. Frames between the two thresholds leave the mark alone; one
      // at or above the upper threshold clears it.
      if (temp_end < 0) temp_end = pos;
      // With 1600 samples of silence required, three quiet windows (1536) are too few and the
      // fourth (2048) closes the span.
      if (pos + window - temp_end >= min_silence) {
        if (temp_end - start >= min_speech) spans.push_back({start, temp_end});
        triggered = false;
        temp_end = -1;
      }
    }
  }
  // Speech still open at the end runs to the end of the recording, including a pause that had not
  // yet closed it.
  if (triggered && total - start >= min_speech) spans.push_back({start, total});

  // Pad each span, sharing a gap too small for two pads between its neighbours.
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i == 0) spans[i].start = std::max(0L, spans[i].start - pad);
    if (i + 1 < spans.size()) {
      const long gap = spans[i + 1].start - spans[i].end;
      if (gap < 2 * pad) {
        // A gap of 512 with a pad of 480 gives 256 to each side, so the spans meet without
        // overlapping; an odd sample goes to the later span.
        spans[i].end += gap / 2;
        spans[i + 1].start = std::max(0L, spans[i + 1].start - (gap - gap / 2));
      } else {
        spans[i].end = std::min(total, spans[i].end + pad);
        spans[i + 1].start = std::max(0L, spans[i + 1].start - pad);
      }
    } else {
      spans[i].end = std::min(total, spans[i].end + pad);
    }
  }

  std::vector<SpeechSpan> out;
  out.reserve(spans.size());
  for (const auto& s : spans) {
    out.push_back({static_cast<double>(s.start) / rate, static_cast<double>(s.end) / rate});
  }
  return out;
}

sonara::Json speech_spans_to_json(const std::vector<SpeechSpan>& spans) {
  // Starting from an explicit array makes an empty list of spans an empty array.
  sonara::Json out = sonara::Json::array();
  for (const auto& s : spans) out.push_back(sonara::Json{{"start", s.start}, {"end", s.end}});
  return out;
}

}  // namespace voxmill

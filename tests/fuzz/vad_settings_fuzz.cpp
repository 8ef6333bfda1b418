// Voice-activity settings as stored: JSON text -> VADConfig. Settings that
// are accepted convert to sample counts and frames without overflow (the
// undefined-behaviour sanitizer watches every conversion the segmenter
// makes) and drive the frame smoother.
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/errors.h"
#include "common/jsonio.h"
#include "fuzz_support.h"
#include "sonara_engine/gatesettings.h"
#include "voxmill/vad/smoothing.h"

namespace {

class Alternating : public voxmill::IVadEngine {
 public:
  bool is_speech(std::span<const float>) override { return (++n_ % 3) != 0; }
  void reset() override { n_ = 0; }

 private:
  int n_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sonara::VADConfig c;
  try {
    c = sonara::VADConfig::from_dict(sonara::parse_json(sonara::fuzz::as_text(data, size)));
  } catch (const sonara::Error&) {
    return 0;
  }
  try {
    c.validate();
  } catch (const sonara::Error& e) {
    sonara::fuzz::broken(std::string("from_dict accepted what validate refuses: ") + e.what());
  }
  // The segmenter's conversions: seconds to samples, the frame size.
  for (double seconds : {c.min_duration, c.max_duration, c.noise_threshold, c.silence_duration}) {
    const long samples = static_cast<long>(std::trunc(static_cast<double>(c.sample_rate) * seconds));
    if (samples < 0) sonara::fuzz::broken("a negative sample count");
  }
  const int frame = static_cast<int>(std::trunc(static_cast<double>(c.sample_rate) * c.frame_duration_ms / 1000.0));
  if (frame < 1) return 0;  // the segmenter refuses it
  Alternating engine;
  voxmill::SmoothedVad vad(engine, voxmill::SmoothingConfig{c.silero_onset_frames, c.silero_hangover_frames,
                                                            c.silero_prefill_frames});
  std::vector<float> samples(static_cast<size_t>(frame), 0.25f);
  for (int i = 0; i < 4; ++i) vad.process_frame(samples);
  return 0;
}

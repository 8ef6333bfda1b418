// CTranslate2 engine settings as they arrive from settings files and callers:
// JSON text -> the creation settings and the per-call decoding settings.
// Accepted settings stay inside the ranges the library is handed (no zero
// beam, no zero hypotheses or workers, lengths within the model's 448
// tokens) and every conversion is watched by the undefined-behaviour
// sanitizer; everything else is one of our error kinds.
#include <cstdint>

#include "common/errors.h"
#include "common/jsonio.h"
#include "fuzz_support.h"
#include "voxmill/engines/ct2settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sonara::Json j;
  try {
    j = sonara::parse_json(sonara::fuzz::as_text(data, size));
  } catch (const sonara::Error&) {
    return 0;
  }
  try {
    const voxmill::ct2::CreateSettings c = voxmill::ct2::create_settings(j);
    if (c.num_replicas_per_device < 1) sonara::fuzz::broken("no workers accepted");
    if (c.device_indices.empty()) sonara::fuzz::broken("no device index accepted");
    for (int i : c.device_indices) {
      if (i < 0) sonara::fuzz::broken("a negative device index accepted");
    }
    if (c.max_queued_batches < -1) sonara::fuzz::broken("a queue bound below -1 accepted");
  } catch (const sonara::Error&) {
  }
  try {
    const voxmill::ct2::DecodeSettings d = voxmill::ct2::decode_settings(j);
    if (d.beam_size < 1 || d.num_hypotheses < 1) sonara::fuzz::broken("a zero beam or hypothesis count accepted");
    if (d.task != "transcribe" && d.task != "translate") sonara::fuzz::broken("an unknown task accepted");
    if (d.max_length < 1 || d.max_length > 448) sonara::fuzz::broken("a length outside the model's accepted");
    if (d.max_initial_timestamp_index > 1500) sonara::fuzz::broken("an initial timestamp beyond 30 s accepted");
    const std::vector<std::string> prompt = voxmill::ct2::prompt_tokens(d, true, std::nullopt);
    if (voxmill::ct2::total_max_length(d, prompt.size()) <= prompt.size()) {
      sonara::fuzz::broken("no room left after the prompt");
    }
  } catch (const sonara::Error&) {
  }
  return 0;
}

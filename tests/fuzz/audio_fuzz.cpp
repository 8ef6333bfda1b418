// Audio files as a user gives them: any bytes are read as audio (mono, at
// the default rate) or refused with one of our error kinds, without a crash
// and without an allocation sized by what a header claims.
#include <cstdint>

#include "common/errors.h"
#include "fuzz_support.h"
#include "voxmill/vad/load_audio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = sonara::fuzz::scratch_dir() / "input.audio";
  sonara::fuzz::write_bytes(path, data, size);
  try {
    voxmill::LoadedAudio a = voxmill::load_audio(path);
    if (a.sample_rate != voxmill::DEFAULT_AUDIO_RATE) sonara::fuzz::broken("audio at another rate than asked");
  } catch (const sonara::Error&) {
  }
  return 0;
}

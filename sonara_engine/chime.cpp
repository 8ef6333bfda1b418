/*
 * Picks one way per platform to signal readiness and reports nothing back: both the tone fallback
 * and the outer catch in play_ready_sound absorb failures. A callback or runner set in the seams
 * replaces the matching system call. Only the branch for other platforms generates samples itself
 * and hands them to PortAudio.
 */
#include "sonara_engine/chime.h"

#include <cmath>
#include <vector>

#include "common/errors.h"
#include "sonara_engine/console.h"
#include "sonara_engine/osbits.h"
#include "sonara_engine/paport.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace sonara::cli {

namespace {

// A short rising two-note chime, faded in and out, as float samples.
std::vector<float> chime_samples(double rate) {
  std::vector<float> out;
  const double note_s = 0.09;
  const double freqs[] = {880.0, 1318.5};
  for (double f : freqs) {
    const int n = static_cast<int>(rate * note_s);
    // At 48000 Hz a note has 4320 samples and each fade 480, so the gain climbs from 0 to 0.25 and
    // falls back; starting or ending at full gain would click.
    const int fade = static_cast<int>(rate * 0.01);
    for (int i = 0; i < n; ++i) {
      double gain = 0.25;
      if (i < fade) gain *= static_cast<double>(i) / fade;
      if (n - i < fade) gain *= static_cast<double>(n - i) / fade;
      out.push_back(static_cast<float>(gain * std::sin(2.0 * M_PI * f * i / rate)));
    }
  }
  return out;
}

void play_tone_through_portaudio() {
  auto pa = real_paport()->open();
  try {
    pa->play_output(chime_samples(48000.0), 48000.0);
  } catch (...) {
    pa->terminate();
    throw;
  }
  pa->terminate();
}

void system_message_beep() {
#ifdef _WIN32
  MessageBeep(MB_OK);
#else
  throw MissingFacilityError("MessageBeep 仅在 Windows 上可用");
#endif
}

}  // namespace

void play_ready_sound(const ChimeSeams& seams) {
  try {
    const std::string platform = seams.platform.empty() ? get_platform() : seams.platform;
    if (platform == "windows") {
      if (seams.message_beep) {
        seams.message_beep();
      } else {
        system_message_beep();
      }
      return;
    }
    if (platform == "macos") {
      ProcessRunner& runner = seams.runner ? *seams.runner : system_process_runner();
      RunOptions o;
      o.timeout_s = 5.0;
      runner.run({"/bin/sh", "-c", "afplay /System/Library/Sounds/Glass.aiff &"}, o);
      return;
    }
    try {
      if (seams.play_tone) {
        seams.play_tone();
      } else {
        play_tone_through_portaudio();
      }
    } catch (...) {
      // No audio output here: the terminal's bell instead.
      if (seams.bell) {
        seams.bell();
      } else {
        write_all(1, "\a");
      }
    }
  } catch (...) {
  }
}

}  // namespace sonara::cli

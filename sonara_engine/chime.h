// The ready chime of the live run: the sound that says the run listens.
#pragma once

#include <functional>
#include <string>

#include "common/childproc.h"

namespace sonara::cli {

struct ChimeSeams {
  std::string platform;                          // "windows", "macos", "linux"; empty: get_platform()
  ProcessRunner* runner = nullptr;               // macOS player; none: system_process_runner()
  std::function<void()> message_beep;            // Windows; none: the system's
  std::function<void()> play_tone;               // elsewhere; none: a short tone through PortAudio
  std::function<void()> bell;                    // when no tone can be played
};

// Windows: the message beep. macOS: "afplay /System/Library/Sounds/Glass.aiff &"
// through the shell (returns at once). Elsewhere: a short generated tone on
// the default audio output, the terminal bell when that fails. Never throws.
void play_ready_sound(const ChimeSeams& seams);

}  // namespace sonara::cli

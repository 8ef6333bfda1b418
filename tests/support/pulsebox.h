// A private PulseAudio server for audio tests.
//
// Usage (inside a TEST body):
//
//   #include "support/pulsebox.h"
//   TEST(Foo, HearsWhatIsPlayed) {
//     SONARA_START_PULSEBOX(box);           // fails with the reason when no server starts
//     // ... start the code under test; it reaches the box through PULSE_SERVER ...
//     box->play_file(wav);                   // blocking: plays into the null sink
//   }                                        // the server is killed and reaped here
//
// What the server offers: one null sink (`sink_name()`) that is the default
// sink; its monitor (`monitor_name()`) is the default source, so whatever is
// played into the sink is "heard" by any client recording the default input.
// libpulse clients reach it through PULSE_SERVER, which `start` sets in this
// process (and the destructor restores). ALSA clients (PortAudio's ALSA host
// API) reach it through the `pulse` plugin: the `pulse` device always, and the
// `default` device when the box was running before the process first read the
// ALSA configuration. So start the box BEFORE Pa_Initialize in a test.
//
// One box per process at a time. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace sonara::testing {

class PulseBox {
 public:
  // Starts `pulseaudio` as a child in its own temp runtime folder and waits
  // (up to 15 s) until `pactl info` answers. Returns null and fills *why_not
  // (when given) if it cannot.
  static std::unique_ptr<PulseBox> start(std::string* why_not);
  ~PulseBox();
  PulseBox(const PulseBox&) = delete;
  PulseBox& operator=(const PulseBox&) = delete;

  // The server address, e.g. "unix:/tmp/sonara-pulse-XXXX/native".
  std::string server() const;
  // The null sink, and its monitor source (the default source).
  std::string sink_name() const;
  std::string monitor_name() const;

  // Plays a sound file into the null sink with paplay; blocks until done.
  // Throws std::runtime_error when paplay fails.
  void play_file(const std::string& wav_path);
  // Starts paplay and returns at once; wait_playback() waits for all started
  // players and throws if one failed. The destructor kills any still playing.
  void play_file_async(const std::string& wav_path);
  void wait_playback();

  // Runs `pactl <args>` against this server and returns its output; throws on failure.
  std::string pactl(const std::string& args) const;

 private:
  PulseBox() = default;
  void shutdown();

  std::string dir_;          // temp folder holding runtime, home and the socket
  std::string socket_path_;  // unix socket of module-native-protocol-unix
  pid_t server_pid_ = -1;
  std::vector<pid_t> players_;  // paplay children started by play_file_async
  bool had_pulse_server_ = false;
  std::string saved_pulse_server_;
};

// The variable that lets audio tests skip, rather than fail, when no audio
// server can start (a machine without PulseAudio). Named in the README.
inline constexpr const char* SKIP_AUDIO_TESTS_VARIABLE = "SONARA_SKIP_AUDIO_TESTS";

// True when SKIP_AUDIO_TESTS_VARIABLE is set to a non-empty value.
bool audio_skip_requested();

}  // namespace sonara::testing

// Declares `std::unique_ptr<PulseBox> var` holding a started box; when none
// can be started the current test fails with the reason, or is skipped with
// it when SONARA_SKIP_AUDIO_TESTS asks for that.
#define SONARA_START_PULSEBOX(var)                                                           \
  std::string var##_why_not;                                                                 \
  std::unique_ptr<::sonara::testing::PulseBox> var = ::sonara::testing::PulseBox::start(&var##_why_not); \
  if (!var) {                                                                                \
    if (::sonara::testing::audio_skip_requested()) {                                        \
      GTEST_SKIP() << "PulseAudio test server could not start (SONARA_SKIP_AUDIO_TESTS is set): " \
                   << var##_why_not;                                                         \
    }                                                                                        \
    FAIL() << "PulseAudio test server could not start: " << var##_why_not                    \
           << " (set SONARA_SKIP_AUDIO_TESTS=1 to skip the audio tests instead)";            \
  }

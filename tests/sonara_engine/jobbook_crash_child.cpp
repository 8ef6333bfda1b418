// Records one task without end until it is killed, for jobbook_crash_test.
//
//   jobbook_crash_child <output root> <progress file>
//   jobbook_crash_child <output root> <progress file> finish <chunks>
//   jobbook_crash_child <output root> <progress file> recover
//
// "finish" records <chunks> chunks as fast as it can, reports "finishing" and
// finishes the task (a kill then lands in its audio export); "recover" reports
// "recovering" and recovers the tasks of the root. Both report "done" at the end.
//
// Audio arrives as 512-sample chunks of a known pattern; the task's clock is
// the audio timeline (32 ms per chunk), so task time is exact and the run is
// paced in real time only to spread the moments a kill can land on. After each
// call returns, one line goes to the progress file:
//   ready <task id>
//   a <audio bytes handed so far> <task seconds>
//   r <result index> <task seconds>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "sonara_engine/jobbook.h"

namespace {

int g_progress = -1;

void report(const std::string& line) {
  std::string text = line + "\n";
  if (::write(g_progress, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 3 ? argv[3] : "";
  if (argc < 3 || (mode == "finish" && argc != 5) || (mode != "finish" && argc != (mode.empty() ? 3 : 4))) {
    std::fprintf(stderr, "usage: %s <output root> <progress file> [finish <chunks> | recover]\n", argv[0]);
    return 2;
  }
  g_progress = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (g_progress < 0) return 2;

  sonara::FakeClock clock;
  sonara::TaskManager root(argv[1], clock);
  if (mode == "recover") {
    report("recovering");
    root.recover_interrupted_tasks();
    report("done");
    return 0;
  }
  auto task = root.create_task(sonara::Json{{"model_id", "whisper-small"}, {"keep_audio", true}});
  report("ready " + task->task_id);

  constexpr int kSamples = 512;
  if (mode == "finish") {
    const long long chunks = std::atoll(argv[4]);
    std::string bytes(kSamples * 2, '\0');
    for (long long chunk = 0; chunk < chunks; ++chunk) {
      for (int i = 0; i < kSamples; ++i) bytes[2 * i] = static_cast<char>((chunk + i) & 0x7f);
      task->add_audio_chunk(bytes);
    }
    report("finishing");
    root.finish_current_task("stopped");
    report("done");
    return 0;
  }
  constexpr auto kChunkTime = std::chrono::microseconds(32000);
  int64_t sample = 0;
  for (int64_t chunk = 1;; ++chunk) {
    std::string bytes(kSamples * 2, '\0');
    for (int i = 0; i < kSamples; ++i, ++sample) {
      auto v = static_cast<uint16_t>(sample * 7919 + 13);
      bytes[2 * i] = static_cast<char>(v & 0xff);
      bytes[2 * i + 1] = static_cast<char>(v >> 8);
    }
    task->add_audio_chunk(bytes);
    clock.advance(kChunkTime);
    const double t = static_cast<double>(chunk) * 0.032;
    report("a " + std::to_string(task->total_audio_bytes()) + " " + std::to_string(t));
    if (chunk % 32 == 0) {
      task->save_vad_segment(bytes);
      const auto index = static_cast<int64_t>(chunk / 32 - 1);
      task->add_result("r" + std::to_string(index), "transcription", "en",
                       {.translation = "结果" + std::to_string(index), .timestamp = t});
      report("r " + std::to_string(index) + " " + std::to_string(t));
    }
    // At most about 8000 chunks (256 s of task time) per real second.
    if (chunk % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

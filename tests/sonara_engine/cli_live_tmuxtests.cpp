// The live run end to end: the built `sonara` in a tmux terminal listens to a
// private PulseAudio null sink fed with espeak-ng phrases separated by
// silences, with the generated whisper model installed in a temporary models
// root; Ctrl+C saves the task. The program takes no recogniser options: the
// generated model is shaped to answer every speech span with a few tokens it
// is sure of, as a real model ends at the end of the speech, so the default
// decode parameters cost one decode per span. Then the saved task is
// re-transcribed from the command line, with and without translation by a
// loopback chat service.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/jsonio.h"
#include "support/cliprogram.h"
#include "support/fakechat.h"
#include "support/modelfixtures.h"
#include "support/pulsebox.h"
#include "support/speech.h"
#include "support/testutil.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sonara::testing::CliProgram;
using sonara::testing::TmuxPane;

namespace {

// The PortAudio device that reaches the PulseAudio server ("pulse"), from the
// program's own listing.
std::string pulse_device(const CliProgram& prog) {
  const sonara::RunResult r = prog.run({"--list-devices"});
  std::istringstream in(r.out);
  const std::regex line(R"(^\[(\d+)\] (pulse|default) \()");
  std::string found;
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line)) {
      if (m[2] == "pulse") return m[1];
      if (found.empty()) found = m[1];
    }
  }
  return found;
}

struct SrtCue {
  double start = 0.0;
  double end = 0.0;
  std::string text;
};

double srt_time(const std::string& t) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (std::sscanf(t.c_str(), "%d:%d:%d,%d", &h, &m, &s, &ms) != 4) throw std::runtime_error("bad SRT time: " + t);
  return h * 3600.0 + m * 60.0 + s + ms / 1000.0;
}

std::vector<SrtCue> parse_srt(const std::string& text) {
  std::vector<SrtCue> cues;
  std::istringstream in(text);
  std::string line;
  const std::regex timing(R"(^(\d\d:\d\d:\d\d,\d\d\d) --> (\d\d:\d\d:\d\d,\d\d\d)\s*$)");
  int expected = 1;
  while (std::getline(in, line)) {
    if (line.empty() || line == "\r") continue;
    if (std::stoi(line) != expected++) throw std::runtime_error("SRT numbering broken at: " + line);
    if (!std::getline(in, line)) throw std::runtime_error("SRT ends after a number");
    std::smatch m;
    if (!std::regex_match(line, m, timing)) throw std::runtime_error("bad SRT timing line: " + line);
    SrtCue cue{srt_time(m[1]), srt_time(m[2]), ""};
    while (std::getline(in, line) && !line.empty()) cue.text += line + "\n";
    cues.push_back(cue);
  }
  return cues;
}

// The value after `label` on its line in `screen`.
std::string after(const std::string& screen, const std::string& label) {
  const size_t at = screen.rfind(label);
  if (at == std::string::npos) return "";
  const size_t start = at + label.size();
  return screen.substr(start, screen.find('\n', start) - start);
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

void check_srt(const fs::path& path, double audio_seconds) {
  ASSERT_TRUE(fs::exists(path)) << path;
  const std::vector<SrtCue> cues = parse_srt(sonara::testing::read_file(path));
  ASSERT_FALSE(cues.empty()) << path;
  double last_end = 0.0;
  for (const auto& c : cues) {
    EXPECT_LE(last_end, c.start + 1e-3) << path;
    EXPECT_LE(c.start, c.end) << path;
    EXPECT_LE(c.end, audio_seconds + 0.05) << path;
    last_end = c.end;
  }
}

// The generated speech model and the real Silero model, installed in the
// program's own models root, which is returned.
fs::path install_live_models(const CliProgram& prog) {
  const fs::path root = prog.dir() / "models";
  sonara::testing::install_generated_whisper(root, sonara::testing::generated_short_whisper_model());
  sonara::testing::install_generated_distribution(root, "silero-vad-v4", "silero-onnx", SONARA_SILERO_MODEL);
  return root;
}

TEST(CliLive, PhrasesBecomeSubtitlesAndTheSavedTaskHoldsThemAll) {
  sonara::testing::clear_proxy_env();
  SONARA_START_PULSEBOX(box);
  CliProgram prog;
  prog.env.emplace_back("PULSE_SERVER", box->server());
  const fs::path root = install_live_models(prog);

  // Three phrases apart; the last one ends the recording, right before Ctrl+C.
  const fs::path wav_dir = prog.dir() / "wav";
  fs::create_directories(wav_dir);
  const char* phrases[] = {"The weather is nice today.", "Please open the window now.",
                           "This is the last sentence before we stop."};
  std::vector<fs::path> parts;
  sonara::testing::make_silence_wav(wav_dir / "lead.wav", 1.0, 16000);
  parts.push_back(wav_dir / "lead.wav");
  for (size_t i = 0; i < 3; ++i) {
    const fs::path p = wav_dir / ("p" + std::to_string(i) + ".wav");
    sonara::testing::make_speech_wav(p, phrases[i], 16000);
    parts.push_back(p);
    if (i < 2) {
      sonara::testing::make_silence_wav(wav_dir / ("gap" + std::to_string(i) + ".wav"), 1.5, 16000);
      parts.push_back(wav_dir / ("gap" + std::to_string(i) + ".wav"));
    }
  }
  const fs::path speech = wav_dir / "speech.wav";
  sonara::testing::concat_wavs(parts, speech);

  const std::string device = pulse_device(prog);
  ASSERT_FALSE(device.empty()) << prog.run({"--list-devices"}).out;

  TmuxPane pane(prog.command_line({"--device", device, "--transcribe-only", "-k", "-s", "en", "--models-root",
                                   root.string()}) +
                "; echo EXIT=$?");
  ASSERT_TRUE(pane.wait_for("按 Ctrl+C 停止...", 120s)) << pane.capture();
  std::this_thread::sleep_for(500ms);  // the ready chime has played out
  box->play_file(speech.string());
  pane.send_keys({"C-c"});
  ASSERT_TRUE(pane.wait_for("EXIT=", 120s)) << pane.capture();
  const std::string screen = pane.capture();
  EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
  EXPECT_NE(screen.find("[OK] 已就绪"), std::string::npos) << screen;
  EXPECT_NE(screen.find("正在停止... (任务ID: "), std::string::npos) << screen;
  const std::string task_id = after(screen, "任务已保存: ");
  ASSERT_FALSE(task_id.empty()) << screen;
  // Every recorded result was shown as one subtitle line. (How many the
  // random-weight model answers before the stop bound is the engine's.)
  const std::string results = after(screen, "结果数: ");
  ASSERT_FALSE(results.empty()) << screen;
  EXPECT_EQ(count_of(screen, "[en] "), static_cast<size_t>(std::stoi(results))) << screen;
  const fs::path task = prog.output_dir() / task_id;
  std::vector<fs::path> segments;
  for (const auto& e : fs::directory_iterator(task / "segments")) segments.push_back(e.path());
  std::sort(segments.begin(), segments.end());
  ASSERT_EQ(segments.size(), 3u) << screen;
  // The last phrase is whole in the last segment: stopping lost nothing.
  const double last_phrase = sonara::testing::wav_duration(parts.back());
  EXPECT_GT(static_cast<double>(fs::file_size(segments.back())) / 32000.0, last_phrase * 0.7);
  ASSERT_TRUE(fs::exists(task / "session.json"));
  ASSERT_TRUE(fs::exists(task / "script.txt"));
  ASSERT_TRUE(fs::exists(task / "audio.wav"));
  const sonara::Json state = sonara::read_json_file(task / "session.json");
  EXPECT_EQ(state["realtime_results"].size(), static_cast<size_t>(std::stoi(results)));
  const double audio_seconds = sonara::testing::wav_duration(task / "audio.wav");
  EXPECT_GT(audio_seconds, sonara::testing::wav_duration(speech) * 0.9);

  // Re-transcription of the saved task, first without translation.
  sonara::RunResult r = prog.run({"-r", task_id, "--models-root", root.string()}, 300.0);
  ASSERT_EQ(r.status.returncode(), 0) << r.out << r.err;
  ASSERT_NE(r.out.find("转写完成!"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("翻译字幕: "), std::string::npos) << r.out;
  check_srt(after(r.out, "字幕文件: "), audio_seconds);
  EXPECT_TRUE(fs::exists(task / "full_transcription.json"));

  // Then translated by a loopback chat service.
  sonara::testing::FakeChat chat;
  r = prog.run({"-r", task_id, "--models-root", root.string(), "--translate", "--translator-type", "llm",
                "--llm-key", "test-key", "--llm-base", chat.url() + "/v1", "-t", "zh"},
               300.0);
  ASSERT_EQ(r.status.returncode(), 0) << r.out << r.err;
  const std::string translated = after(r.out, "翻译字幕: ");
  ASSERT_FALSE(translated.empty()) << r.out;
  check_srt(translated, audio_seconds);
  EXPECT_GE(chat.server().hits(), 1u);
  EXPECT_EQ(r.out.find("test-key"), std::string::npos);
}

// Runs the live program with `args` in a terminal of its own until it is
// ready. The shell shows its id, then becomes the program (exec keeps the
// id), which is returned; 0, with a failure, when it never got ready.
pid_t start_live(const CliProgram& prog, const std::vector<std::string>& args, std::unique_ptr<TmuxPane>& pane) {
  const std::string run = "echo PID=$$; exec " + prog.command_line(args);
  pane = std::make_unique<TmuxPane>("sh -c " + sonara::testing::shell_quote(run) + "; echo EXIT=$?");
  const std::string pid_text =
      pane->wait_for("按 Ctrl+C 停止...", 120s) ? after(pane->capture(), "PID=") : std::string();
  if (pid_text.empty()) {
    ADD_FAILURE() << "the live run did not get ready:\n" << pane->capture();
    return 0;
  }
  return std::stoi(pid_text);
}

// A private PulseAudio server, a copy of the program with the live models
// installed, one spoken phrase and the program's device for that server.
class CliLiveEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    sonara::testing::clear_proxy_env();
    SONARA_START_PULSEBOX(box);
    box_ = std::move(box);
    prog_.env.emplace_back("PULSE_SERVER", box_->server());
    root_ = install_live_models(prog_);
    speech_ = prog_.dir() / "speech.wav";
    sonara::testing::make_speech_wav(speech_, "The weather is nice today, please open the window.", 16000);
    device_ = pulse_device(prog_);
    ASSERT_FALSE(device_.empty()) << prog_.run({"--list-devices"}).out;
  }

  std::unique_ptr<sonara::testing::PulseBox> box_;
  CliProgram prog_;
  fs::path root_;
  fs::path speech_;
  std::string device_;
};

// Whether process `pid` has ended (gone, or a zombie its new parent has not
// reaped yet).
bool ended(pid_t pid) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  if (!fs::exists(stat)) return true;
  const std::string text = sonara::testing::read_file(stat);
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// SIGTERM (`timeout`, a service stop) and SIGHUP (a hang-up, a closed
// terminal) end a live run as Ctrl+C does: the task is finished and saved at
// once, its audio kept with -k. Signals sent again while it is being finished
// change nothing.
TEST_F(CliLiveEnd, TermAndHangupFinishTheTaskAsCtrlCDoes) {
  struct Case {
    const char* name;
    int signal;
    bool keep_audio;
    bool close_terminal;  // the signal comes from the terminal going away
    bool again;           // every stop signal again as soon as the run says it stops
  };
  const Case cases[] = {
      {"SIGTERM, audio kept", SIGTERM, true, false, false},
      {"SIGHUP, no audio kept", SIGHUP, false, false, false},
      {"SIGTERM, then Ctrl+C, SIGTERM and SIGHUP while finishing", SIGTERM, true, false, true},
      {"the terminal closed", SIGHUP, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<fs::path> known;
    if (fs::exists(prog_.output_dir())) {
      for (const auto& e : fs::directory_iterator(prog_.output_dir())) known.insert(e.path());
    }
    std::vector<std::string> args = {"--device", device_, "--transcribe-only", "-s", "en", "--models-root", root_.string()};
    if (c.keep_audio) args.push_back("-k");
    std::unique_ptr<TmuxPane> terminal;
    const pid_t pid = start_live(prog_, args, terminal);
    ASSERT_NE(pid, 0);
    const TmuxPane& pane = *terminal;
    box_->play_file(speech_.string());

    fs::path task;
    for (const auto& e : fs::directory_iterator(prog_.output_dir())) {
      if (!known.count(e.path())) task = e.path();
    }
    ASSERT_FALSE(task.empty());

    if (c.close_terminal) {
      pane.close();
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!ended(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(ended(pid));
    } else {
      ASSERT_EQ(::kill(pid, c.signal), 0);
      if (c.again) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (pane.capture().find("正在停止") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(5ms);
        }
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::kill(pid, sig);
      }
      ASSERT_TRUE(pane.wait_for("EXIT=", 60s)) << pane.capture();
      const std::string screen = pane.capture();
      EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
      EXPECT_NE(screen.find("正在停止... (任务ID: " + task.filename().string() + ")"), std::string::npos) << screen;
      EXPECT_EQ(after(screen, "任务已保存: "), task.filename().string()) << screen;
    }
    // Finished now, not left running for the next start to recover.
    const sonara::Json state = sonara::read_json_file(task / "session.json");
    EXPECT_EQ(state["status"], "completed");
    EXPECT_TRUE(state["ended_at"].is_string());
    EXPECT_FALSE(fs::exists(task / "audio_temp.pcm"));
    EXPECT_EQ(fs::exists(task / "audio.wav"), c.keep_audio);
    if (c.keep_audio) {
      EXPECT_GT(sonara::testing::wav_duration(task / "audio.wav"), sonara::testing::wav_duration(speech_) * 0.9);
    }
  }
}

// A live run whose final state cannot be written (session.json replaced by a
// folder meanwhile) is not called saved: one sentence says where its results
// are, and its raw audio stays beside its running state, which the next
// start finishes.
TEST_F(CliLiveEnd, ATaskWhoseStateCannotBeWrittenIsNotCalledSaved) {
  std::unique_ptr<TmuxPane> terminal;
  const pid_t pid =
      start_live(prog_, {"--device", device_, "--transcribe-only", "-s", "en", "--models-root", root_.string()}, terminal);
  ASSERT_NE(pid, 0);
  const TmuxPane& pane = *terminal;
  box_->play_file(speech_.string());
  std::vector<fs::path> tasks;
  for (const auto& e : fs::directory_iterator(prog_.output_dir())) tasks.push_back(e.path());
  ASSERT_EQ(tasks.size(), 1u);
  const fs::path task = tasks[0];
  const std::string running = sonara::testing::read_file(task / "session.json");
  fs::remove(task / "session.json");
  fs::create_directory(task / "session.json");

  pane.send_keys({"C-c"});
  ASSERT_TRUE(pane.wait_for("EXIT=", 60s)) << pane.capture();
  const std::string screen = pane.capture();
  EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("任务已保存"), std::string::npos) << screen;
  EXPECT_NE(screen.find("任务 " + task.filename().string() + " 的记录未能写入 session.json（原因见日志），"
                        "识别结果只保存在 script.txt 中；请检查磁盘空间和文件夹权限"),
            std::string::npos)
      << screen;
  const std::string results = after(screen, "结果数: ");
  EXPECT_TRUE(results.empty()) << screen;
  ASSERT_TRUE(fs::exists(task / "audio_temp.pcm"));
  const auto raw_bytes = fs::file_size(task / "audio_temp.pcm");
  EXPECT_GT(raw_bytes, 0u);
  EXPECT_NE(sonara::testing::read_file(task / "script.txt").find("# 状态: 运行中...\n"), std::string::npos);

  // With the folder gone and the running state back, the next start
  // finishes the task from what it left.
  fs::remove(task / "session.json");
  sonara::testing::write_file(task / "session.json", running);
  const sonara::RunResult r = prog_.run({"--list-tasks"});
  ASSERT_EQ(r.status.returncode(), 0) << r.out << r.err;
  const sonara::Json state = sonara::read_json_file(task / "session.json");
  EXPECT_EQ(state["status"], "interrupted");
  EXPECT_DOUBLE_EQ(state["duration"].get<double>(), static_cast<double>(raw_bytes) / 32000);
  EXPECT_FALSE(fs::exists(task / "audio_temp.pcm"));
}

// A live run killed with SIGKILL: while it runs another start leaves it alone;
// the next start after its death finishes it as an interrupted task whose
// audio is usable.
TEST_F(CliLiveEnd, AKilledRunIsFinishedAtTheNextStartAndCanBeRetranscribed) {
  const CliProgram& prog = prog_;
  const fs::path& root = root_;
  std::unique_ptr<TmuxPane> terminal;
  const pid_t pid =
      start_live(prog, {"--device", device_, "--transcribe-only", "-k", "-s", "en", "--models-root", root.string()},
                 terminal);
  ASSERT_NE(pid, 0);
  const TmuxPane& pane = *terminal;
  box_->play_file(speech_.string());

  std::vector<fs::path> tasks;
  for (const auto& e : fs::directory_iterator(prog.output_dir())) tasks.push_back(e.path());
  ASSERT_EQ(tasks.size(), 1u);
  const fs::path task = tasks[0];
  const std::string task_id = task.filename().string();
  const fs::path temp = task / "audio_temp.pcm";
  // The audio reaches the raw file as it is captured.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (fs::file_size(temp) < 3 * 32000 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  ASSERT_GE(fs::file_size(temp), 3u * 32000);

  // Another start while it lives: listed as running, not touched.
  sonara::RunResult r = prog.run({"--list-tasks"});
  ASSERT_EQ(r.status.returncode(), 0) << r.out << r.err;
  EXPECT_NE(r.out.find("running"), std::string::npos) << r.out;
  EXPECT_EQ(sonara::read_json_file(task / "session.json")["status"], "running");
  ASSERT_TRUE(fs::exists(temp));

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(pane.wait_for("EXIT=137", 30s)) << pane.capture();
  const auto raw_bytes = fs::file_size(temp);
  ASSERT_FALSE(fs::exists(task / "audio.wav"));

  // The next start finishes it from what it left.
  r = prog.run({"--list-tasks"});
  ASSERT_EQ(r.status.returncode(), 0) << r.out << r.err;
  EXPECT_NE(r.out.find("interrupted"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("running"), std::string::npos) << r.out;
  const sonara::Json state = sonara::read_json_file(task / "session.json");
  EXPECT_EQ(state["status"], "interrupted");
  EXPECT_EQ(state["audio_file"], "audio.wav");
  EXPECT_TRUE(state["ended_at"].is_string());
  EXPECT_DOUBLE_EQ(state["duration"].get<double>(), static_cast<double>(raw_bytes) / 32000);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_NEAR(sonara::testing::wav_duration(task / "audio.wav"), static_cast<double>(raw_bytes) / 32000, 1e-3);
  EXPECT_NE(sonara::testing::read_file(task / "script.txt").find("# 状态: 已中断\n"), std::string::npos);

  // Its audio serves a re-transcription like any finished task's.
  r = prog.run({"-r", task_id, "--models-root", root.string()}, 300.0);
  ASSERT_EQ(r.status.returncode(), 0) << r.out << r.err;
  ASSERT_NE(r.out.find("转写完成!"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("音频文件不存在"), std::string::npos) << r.out;
  check_srt(after(r.out, "字幕文件: "), static_cast<double>(raw_bytes) / 32000);
}

}  // namespace

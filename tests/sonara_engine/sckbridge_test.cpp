/*
 * Drives ScreenCaptureAudioSource with small fake helper programs and checks the chunks, log lines
 * and process state that come out, after first checking how the helper's path is chosen. The
 * finder tests feed a hand-built set of places to the search, then compare the set gathered from
 * the real environment. The source tests inject a helper path, call start, read chunks from the
 * queue and call stop, with the captured log serving as the record of what the background threads
 * did. Because those threads log on their own time, a test waits for a log line or a chunk before
 * it asserts on what follows from it. The environment and the packaged override belong to the
 * whole process, so each test that changes them puts them back.
 */
#include "sonara_engine/sckbridge.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/logcore.h"
#include "common/userdirs.h"
#include "common/userdirs_internal.h"
#include "sonara_engine/utils/log.h"
#include "support/testutil.h"
#include "tests/macos_helpers/audio_checks.h"

namespace sonara {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ScopedEnv;
using testing::TempDir;

using testing::samples16;

// Gives background threads five seconds to make the condition true; a false result means the time
// ran out.
bool eventually(const std::function<bool()>& done) { return testing::eventually(done, 5000ms); }

// Counts whole-string matches, so a test can tell a line logged once from one logged twice.
size_t count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}

// Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so true
// means the child has ended and has also been reaped. Checking for ESRCH keeps a permission error
// from passing as gone.
bool process_gone(pid_t pid) {
  errno = 0;
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// Replaces the search with a fixed answer, so neither SONARA_SOUNDSIPHON_PATH nor PATH decides
// which program these tests run.
ScreenCaptureOptions with_helper(const std::string& path) {
  ScreenCaptureOptions o;
  o.find_helper = [path] { return std::optional<std::string>(path); };
  return o;
}

// The mode is set after writing because a file from write_file has no exec bit, which other tests
// here rely on.
void make_executable(const std::filesystem::path& p, const std::string& body = "#!/bin/sh\nexit 0\n") {
  std::filesystem::create_directories(p.parent_path());
  testing::write_file(p, body);
  ::chmod(p.c_str(), 0755);
}

// ---------------------------------------------------------------- finder

TEST(FindHelper, SearchesThePlacesInOrder) {
  TempDir dir;
  const auto root = dir.path();
  auto env_file = root / "env/soundsiphon-text";  // exists, not a program
  // The comma expression creates the directory before write_file runs and then yields env_file as
  // the first argument; without it the file would have no parent directory.
  testing::write_file((std::filesystem::create_directories(root / "env"), env_file), "not a program");
  auto env_dir = root / "env";
  auto resources = root / "res";
  make_executable(resources / "bin/soundsiphon");
  // engine_a is deliberately not created, so a case listing both engine places has to skip it and
  // reach engine_b.
  auto engine_a = root / "engine/bin/soundsiphon";
  auto engine_b = root / "engine/app/soundsiphon";
  make_executable(engine_b);
  auto path_noexec = root / "path_noexec";
  std::filesystem::create_directories(path_noexec);
  testing::write_file(path_noexec / "soundsiphon", "#!/bin/sh\n");  // no exec bit: skipped
  auto path_dironly = root / "path_dironly";
  std::filesystem::create_directories(path_dironly / "soundsiphon");  // a directory: skipped
  auto path_ok = root / "path_ok";
  make_executable(path_ok / "soundsiphon");
  const std::string missing = (root / "missing/soundsiphon").string();
  // Two unusable entries stand before the good one, so path_ok is found only if the search passes
  // over both a file without the exec bit and a directory.
  const std::string search = path_noexec.string() + ":" + path_dironly.string() + ":" + path_ok.string();

  // The places are filled in order of precedence: environment path, packaged resources, engine
  // candidates, PATH. Most rows also supply later places that would match, so a wrong order gives
  // a wrong path instead of an accidental pass.
  struct Case {
    const char* name;
    HelperSearchPlaces places;
    std::optional<std::string> want;
  } cases[] = {
      {"env path that is not a program", {env_file.string(), resources.string(), {engine_b.string()}, search},
       env_file.string()},
      {"env path that is a directory", {env_dir.string(), resources.string(), {}, search}, env_dir.string()},
      {"env path missing: packaged resources", {missing, resources.string(), {engine_b.string()}, search},
       (resources / "bin/soundsiphon").string()},
      {"env empty: packaged resources", {std::string(), resources.string(), {}, search},
       (resources / "bin/soundsiphon").string()},
      {"not packaged: first engine place that exists",
       {missing, std::nullopt, {engine_a.string(), engine_b.string()}, search}, engine_b.string()},
      {"packaged without the file: engine place", {std::nullopt, (root / "nores").string(), {engine_b.string()}, search},
       engine_b.string()},
      {"PATH: first executable file", {missing, std::nullopt, {engine_a.string()}, search},
       (path_ok / "soundsiphon").string()},
      {"nothing anywhere", {missing, std::nullopt, {engine_a.string()}, path_noexec.string()}, std::nullopt},
      {"no PATH at all", {std::nullopt, std::nullopt, {}, std::nullopt}, std::nullopt},
      {"empty PATH: not even the working directory", {std::nullopt, std::nullopt, {}, std::string()},
       std::nullopt},
      {"empty PATH element: the working directory", {std::nullopt, std::nullopt, {}, path_noexec.string() + ":"},
       std::string("soundsiphon")},
  };
  // With a usable program in the working directory, a search that took an unset or empty PATH to
  // mean "here" would return it and fail those rows. Only the last row expects it: the trailing
  // colon makes an empty element, and the result is the bare relative name.
  testing::ScopedCwd cwd(path_ok);  // holds an executable soundsiphon
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_find_helper_in(c.places), c.want);
  }
}

TEST(FindHelper, GathersThePlacesOfThisProcess) {
  TempDir dir;
  auto program = dir / "my-siphon";
  make_executable(program);
  {
    ScopedEnv env("SONARA_SOUNDSIPHON_PATH", program.string());
    ScopedEnv path("PATH", "/nowhere:" + dir.path().string());
    // Starts from the unpackaged state, which the nullopt check on packaged_resources below
    // depends on.
    clear_packaged_override_for_testing();
    auto places = _helper_search_places();
    EXPECT_EQ(places.env_path, program.string());
    EXPECT_EQ(places.path_env, "/nowhere:" + dir.path().string());
    EXPECT_EQ(places.packaged_resources, std::nullopt);
    // Beside the binary that holds the engine (here the test program itself).
    const std::string exe_dir = std::filesystem::path(executable_path()).parent_path().string();
    // Stops the test here if the list is short, since the next checks index into it.
    ASSERT_GE(places.engine_candidates.size(), 2u);
    // For a binary in /a/b the candidates are /a/bin/soundsiphon first and /a/b/soundsiphon
    // second.
    EXPECT_EQ(places.engine_candidates[0],
              std::filesystem::path(exe_dir).parent_path().string() + "/bin/soundsiphon");
    EXPECT_EQ(places.engine_candidates[1], exe_dir + "/soundsiphon");
    // The PATH directory holds only my-siphon, so this result can come only from the environment
    // variable.
    EXPECT_EQ(_find_helper(), program.string());

    // Forces the packaged state, so the same gathering call must now report a resources directory.
    set_packaged_for_testing(true);
    EXPECT_EQ(_helper_search_places().packaged_resources, _packaged_resources_dir());
    EXPECT_EQ(_packaged_resources_dir(), exe_dir);
    // A packaged macOS application keeps the program in its bundle's resources.
    EXPECT_EQ(_helper_search_places(Platform::kMacos).packaged_resources,
              std::filesystem::path(exe_dir).parent_path().string() + "/Resources");
    // The override outlives this test unless it is cleared.
    clear_packaged_override_for_testing();
  }
  // nullopt removes the variable, which differs from setting it to an empty string.
  ScopedEnv unset("SONARA_SOUNDSIPHON_PATH", std::nullopt);
  ScopedEnv no_path("PATH", std::nullopt);
  auto places = _helper_search_places();
  EXPECT_EQ(places.env_path, std::nullopt);
  // The fallback for an unset PATH is applied while gathering the places. The search itself, given
  // no PATH, looks nowhere, as the "no PATH at all" row shows.
  EXPECT_EQ(places.path_env, "/bin:/usr/bin");
}

// Platform and executable path are passed in, so every layout is checked on one host. On macOS the
// result is the Resources directory beside the executable's own directory; elsewhere it is the
// executable's own directory.
TEST(FindHelper, PackagedResourcesByPlatform) {
  struct Case {
    const char* name;
    Platform platform;
    std::string executable;
    std::string want;
  } const cases[] = {
      {"macos bundle", Platform::kMacos, "/Applications/Sonara.app/Contents/MacOS/Sonara",
       "/Applications/Sonara.app/Contents/Resources"},
      {"linux", Platform::kLinux, "/opt/sonara/sonara", "/opt/sonara"},
      {"windows", Platform::kWindows, "/opt/sonara/sonara.exe", "/opt/sonara"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_packaged_resources_dir(c.platform, c.executable), c.want);
  }
}

// ---------------------------------------------------------------- start failures

TEST(ScreenCaptureAudioSource, NoProgramFoundRaisesTheNotFoundMessage) {
  ScreenCaptureOptions o;
  o.find_helper = [] { return std::optional<std::string>(); };
  ScreenCaptureAudioSource src(o);
  LogCapture cap(logger());
  try {
    src.start();
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    std::string msg = e.what();
    std::vector<std::string> lines;
    size_t start = 0;
    // Splits on newlines: "a\nb" yields "a" inside the loop, and the push after it adds "b", the
    // piece with no newline behind it.
    for (size_t nl; (nl = msg.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(msg.substr(start, nl - start));
    lines.push_back(msg.substr(start));
    // Guards the fixed indexes below and prints the whole message when the count is off.
    ASSERT_EQ(lines.size(), 5u) << msg;
    EXPECT_EQ(lines[0], "找不到 soundsiphon 辅助进程。");
    EXPECT_EQ(lines[2].substr(0, 2), "  ");
    EXPECT_NE(lines[2].find("-framework ScreenCaptureKit"), std::string::npos);
    EXPECT_NE(lines[2].find("-framework CoreMedia"), std::string::npos);
    EXPECT_NE(lines[2].find("-framework AVFoundation"), std::string::npos);
    EXPECT_NE(lines[2].find("-o bin/soundsiphon"), std::string::npos);
    // Run from the desktop interface package's root, the command names the
    // program's real sources.
    const auto gui_root = std::filesystem::path(SONARA_SOURCE_DIR) / "src/sonara_gui";
    // Picks the source files out of the build command by their endings, so a renamed or moved
    // source makes this test fail until the message is updated.
    std::vector<std::string> sources;
    std::istringstream words(lines[2]);
    for (std::string w; words >> w;) {
      if (w.ends_with(".cpp") || w.ends_with(".mm")) sources.push_back(w);
    }
    EXPECT_EQ(sources.size(), 2u) << lines[2];
    for (const auto& src_file : sources) {
      // Source paths in the command are relative to gui_root; normalising resolves any ".." parts
      // before the lookup.
      EXPECT_TRUE(std::filesystem::is_regular_file((gui_root / src_file).lexically_normal())) << src_file;
    }
    EXPECT_EQ(lines[3], "然后设置环境变量：");
    EXPECT_EQ(lines[4], "  export SONARA_SOUNDSIPHON_PATH=/path/to/soundsiphon");
  }
  EXPECT_FALSE(src.is_running());
  EXPECT_EQ(src.helper_path(), std::nullopt);
  src.stop();
  // Neither the failed start nor the stop after it logs anything: the exception alone carries the
  // news.
  EXPECT_TRUE(cap.messages().empty());
}

TEST(ScreenCaptureAudioSource, AnExistingFileThatIsNotAProgramFailsAtStart) {
  TempDir dir;
  auto text = dir / "soundsiphon";
  testing::write_file(text, "not a program\n");  // no exec bit
  ScopedEnv env("SONARA_SOUNDSIPHON_PATH", text.string());
  // Establishes the premise: the finder accepts an existing file from the variable without looking
  // at its exec bit, so the error below comes from starting it.
  ASSERT_EQ(_find_helper(), text.string());
  ScreenCaptureAudioSource src;  // the real finder
  LogCapture cap(logger());
  try {
    src.start(3);
    FAIL() << "no error";
  } catch (const FileSystemError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 13] Permission denied: '" + text.string() + "'");
  }
  EXPECT_FALSE(src.is_running());
  // A failed start still leaves the path that was tried, though there is no child.
  EXPECT_EQ(src.helper_path(), text.string());
  EXPECT_EQ(src.child_pid(), std::nullopt);
  // This line appears although no child was started, so its tick mark does not prove that the
  // helper is running.
  EXPECT_EQ(count(cap.messages_at(LogLevel::kInfo),
                  "[音频内录] ✅ ScreenCaptureKit 模式 (soundsiphon @ " + text.string() +
                      ", 来源: env:SONARA_SOUNDSIPHON_PATH)"),
            1u);
  // Drops the start line so that the empty check below speaks for stop alone.
  cap.clear();
  src.stop();  // idle: nothing happens
  EXPECT_TRUE(cap.messages().empty());
}

TEST(ScreenCaptureAudioSource, StartLogLineNamesTheSourceLabel) {
  TempDir dir;
  // A set variable wins over the packaged state, and an empty one counts as unset. The "elsewhere"
  // path is not created; only the variable's presence matters here.
  struct Case {
    const char* name;
    std::optional<std::string> env;
    bool packaged;
    std::string label;
  } cases[] = {
      {"env set", (dir / "elsewhere").string(), false, "env:SONARA_SOUNDSIPHON_PATH"},
      {"env set, packaged", (dir / "elsewhere").string(), true, "env:SONARA_SOUNDSIPHON_PATH"},
      {"env empty, packaged", std::string(), true, "packaged:Sonara.app"},
      {"nothing", std::nullopt, false, "PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("SONARA_SOUNDSIPHON_PATH", c.env);
    set_packaged_for_testing(c.packaged);
    // The label follows the two tests alone, not where the program was found.
    ScreenCaptureAudioSource src(with_helper(FAKE_SIPHON_TAIL3));
    LogCapture cap(logger());
    src.start();
    EXPECT_EQ(count(cap.messages_at(LogLevel::kInfo), std::string("[音频内录] ✅ ScreenCaptureKit 模式 (soundsiphon @ ") +
                                                         FAKE_SIPHON_TAIL3 + ", 来源: " + c.label + ")"),
              1u);
    src.stop();
  }
  // The last row leaves the override forced to false, so it is removed for the tests that follow.
  clear_packaged_override_for_testing();
}

// ---------------------------------------------------------------- reading

TEST(ScreenCaptureAudioSource, ReadsBlocksConvertsAndKeepsTheTail) {
  ScreenCaptureAudioSource src(with_helper(FAKE_SIPHON_TABLE));
  LogCapture cap(logger());
  src.start();
  ASSERT_TRUE(src.is_running());
  EXPECT_EQ(src.helper_path(), FAKE_SIPHON_TABLE);

  auto first = src.read_chunk(true, 5.0);
  ASSERT_TRUE(first);
  // Sizes are in bytes: 1024 bytes are 512 int16 samples, made from 2048 bytes of float32 input.
  ASSERT_EQ(first->size(), 1024u);  // one whole block, although it came in two writes
  auto s = samples16(*first);
  // The expected values include both ends of the int16 range, which is uneven: 32767 above zero,
  // -32768 below.
  const std::vector<int16_t> head = {32767, -32768, 16384, -16384, 3276, -3276, 0, 32767, -32768, 0, 32767, -32768};
  EXPECT_EQ(std::vector<int16_t>(s.begin(), s.begin() + 12), head);
  // Covers indexes 12 to 510, leaving out the last sample, which is a marker.
  EXPECT_TRUE(std::all_of(s.begin() + 12, s.end() - 1, [](int16_t v) { return v == 0; }));
  // The block ends in 8192 and the tail starts with -8192, so a sample lost or repeated at the
  // block's edge would show.
  EXPECT_EQ(s.back(), 8192);

  // What is left at end of output is less than a block but is still delivered: 6 / 4 gives one
  // whole float, and the remaining 2 bytes cannot form another.
  auto tail = src.read_chunk(true, 5.0);
  ASSERT_TRUE(tail);
  EXPECT_EQ(samples16(*tail), std::vector<int16_t>{-8192});  // 6 bytes: one sample, 2 dropped

  // Wait for the reader's last line before copying the log, or the counts below would race with
  // the thread.
  ASSERT_TRUE(eventually([&] { return cap.contains("ScreenCaptureAudioSource 读取线程已结束"); }));
  auto info = cap.messages_at(LogLevel::kInfo);
  EXPECT_EQ(count(info, "ScreenCaptureAudioSource 读取线程已启动 (float32 → int16 转换)"), 1u);
  EXPECT_EQ(count(info, "ScreenCaptureAudioSource: 子进程已退出"), 1u);
  EXPECT_EQ(count(info, "soundsiphon 已退出 (退出状态: 0)"), 1u);

  // Running with the child gone: no more chunks, still "running", no second child.
  EXPECT_EQ(src.read_chunk(true, 0.1), std::nullopt);
  EXPECT_TRUE(src.is_running());
  // Kept to compare after the second start, which must only warn and leave the same child in
  // place.
  auto pid = src.child_pid();
  src.start();
  EXPECT_EQ(count(cap.messages_at(LogLevel::kWarning), "ScreenCaptureAudioSource 已在运行中"), 1u);
  EXPECT_EQ(src.child_pid(), pid);

  src.stop();
  // The repeated stop must be silent, which the count of one below proves.
  src.stop();
  EXPECT_EQ(count(cap.messages_at(LogLevel::kInfo), "ScreenCaptureAudioSource 已停止"), 1u);
  EXPECT_FALSE(src.is_running());
  EXPECT_EQ(src.child_pid(), std::nullopt);
  EXPECT_TRUE(cap.messages_at(LogLevel::kWarning).size() == 1u);  // only the already-running one
}

TEST(ScreenCaptureAudioSource, AThreeByteTailQueuesNothingAndTheQueueOutlivesStop) {
  ScreenCaptureAudioSource src(with_helper(FAKE_SIPHON_TAIL3));
  LogCapture cap(logger());
  src.start();
  // Waiting for the reader to finish before stopping ensures that all the output was handled, so
  // the queue size reflects the dropped tail and not an early stop. Three bytes are less than one
  // float32.
  ASSERT_TRUE(eventually([&] { return cap.contains("ScreenCaptureAudioSource 读取线程已结束"); }));
  src.stop();
  EXPECT_EQ(src.audio_queue().size(), 1u);  // the whole block only

  // Neither stop nor start empties the queue, so a caller who wants only fresh audio must drain it
  // first.
  src.start();  // a new run: the old chunk is still first in line
  ASSERT_TRUE(eventually([&] { return src.audio_queue().size() == 2u; }));
  src.stop();
  for (int i = 0; i < 2; ++i) {
    // Chunks can still be taken after stop, since reading touches the queue and needs no running
    // child.
    auto c = src.read_chunk(false);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->size(), 1024u);
    EXPECT_EQ(samples16(*c).front(), 16384);
  }
  EXPECT_EQ(src.read_chunk(false), std::nullopt);
}

TEST(ScreenCaptureAudioSource, ReadChunkWaitsAsAsked) {
  // The source is not started: read_chunk works on the queue alone, so its timing can be checked
  // without a program.
  ScreenCaptureAudioSource src;
  auto t0 = Clock::now();
  EXPECT_EQ(src.read_chunk(false), std::nullopt);
  // Without waiting: a read that waited would wait for ever, nothing comes.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  t0 = Clock::now();
  EXPECT_EQ(src.read_chunk(true, 0.1), std::nullopt);
  auto waited = Clock::now() - t0;
  // The lower bound proves that the timeout was honoured; the upper one leaves room for a slow
  // machine.
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 1s);
  src.audio_queue().put("ab");
  EXPECT_EQ(src.read_chunk(), "ab");
}

// ---------------------------------------------------------------- stopping

TEST(ScreenCaptureAudioSource, StopEndsTheProgramThroughItsLifelineAndSignal) {
  ScreenCaptureAudioSource src(with_helper(FAKE_SIPHON_LIFELINE));
  LogCapture cap(logger());
  src.start();
  // Receiving audio proves that the program is up before it is told to stop.
  auto chunk = src.read_chunk(true, 5.0);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(samples16(*chunk).front(), 16384);
  // Taken now because child_pid is empty once the source has stopped.
  pid_t pid = *src.child_pid();
  auto t0 = Clock::now();
  src.stop();
  // Below the three seconds that a stubborn program is given, so this one ended without the forced
  // kill.
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(process_gone(pid));  // reaped: not even a zombie
  EXPECT_TRUE(cap.messages_at(LogLevel::kWarning).empty());
  auto info = cap.messages_at(LogLevel::kInfo);
  EXPECT_EQ(count(info, "soundsiphon: 系统音频采集已启动"), 1u);  // its standard error, logged
  // Only the start of the line is compared, because the status depends on whether the closed
  // lifeline or the signal ends the program first.
  EXPECT_TRUE(std::any_of(info.begin(), info.end(),
                          [](const std::string& m) { return m.rfind("soundsiphon 已退出 (退出状态: ", 0) == 0; }));
  // The stopped line comes last, so the exit has already been reported when it is written.
  EXPECT_EQ(info.back(), "ScreenCaptureAudioSource 已停止");
}

TEST(ScreenCaptureAudioSource, AProgramIgnoringTheSignalIsKilledAfterTheWait) {
  ScreenCaptureAudioSource src(with_helper(FAKE_SIPHON_STUBBORN));
  LogCapture cap(logger());
  src.start();
  ASSERT_TRUE(src.read_chunk(true, 5.0));  // the program is up and ignores SIGTERM by now
  pid_t pid = *src.child_pid();
  auto t0 = Clock::now();
  src.stop();
  auto took = Clock::now() - t0;
  // The program gets the full three seconds before the kill; the upper bound leaves two more for
  // killing and reaping it.
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 5s);
  // Comparing the whole list also shows that no other warning was logged.
  EXPECT_EQ(cap.messages_at(LogLevel::kWarning),
            std::vector<std::string>{std::string("停止 soundsiphon 时出错: Command '['") + FAKE_SIPHON_STUBBORN +
                                     "']' timed out after 3.0 seconds"});
  EXPECT_EQ(count(cap.messages_at(LogLevel::kInfo), "soundsiphon 已退出 (退出状态: signal 9 (SIGKILL))"), 1u);
  EXPECT_EQ(count(cap.messages_at(LogLevel::kInfo), "ScreenCaptureAudioSource 读取线程已结束"), 1u);
  EXPECT_TRUE(process_gone(pid));
  errno = 0;
  // With WNOHANG, 0 would mean a child is still running and a pid would mean one was waiting to be
  // reaped. Only -1 with ECHILD means none is left. This looks at the whole test process, so a
  // child left over from another test would fail it too.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child left at all
  EXPECT_EQ(errno, ECHILD);
}

TEST(ScreenCaptureAudioSource, AStderrFloodDoesNotStallCapture) {
  ScreenCaptureAudioSource src(with_helper(FAKE_SIPHON_FLOOD));
  LogCapture cap(logger());
  src.start();
  // 1 MiB on standard error comes before the first sample: unread, it would
  // block the program long before any audio.
  auto chunk = src.read_chunk(true, 10.0);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->size(), 1024u);
  src.stop();
  auto info = cap.messages_at(LogLevel::kInfo);
  // Each line is 99 letters plus a newline, 100 bytes; 1 MiB is 1048576 bytes, so 10485.76 rounds
  // up to 10486 lines. None may be lost, even though stop came right after the first chunk.
  EXPECT_EQ(count(info, std::string(99, 'e')), 10486u);
  EXPECT_EQ(count(info, "soundsiphon: 系统音频采集已启动"), 1u);
}

TEST(ScreenCaptureAudioSource, AStartFailureOfTheProgramReachesTheLog) {
  ScreenCaptureAudioSource src(with_helper(FAKE_SIPHON_FAIL));
  LogCapture cap(logger());
  src.start();
  // The exit is noticed in the background, so a program that fails at once does not make start
  // throw; the log is where it shows.
  ASSERT_TRUE(eventually([&] { return cap.contains("soundsiphon 已退出 (退出状态: 1)"); }));
  auto warnings = cap.messages_at(LogLevel::kWarning);
  EXPECT_EQ(count(warnings, "soundsiphon: 启动失败: 测试用的启动失败"), 1u);
  // A non-zero exit is a warning, while the exit with status 0 in the block-reading test is logged
  // as info.
  EXPECT_EQ(count(warnings, "soundsiphon 已退出 (退出状态: 1)"), 1u);
  EXPECT_EQ(src.read_chunk(true, 0.1), std::nullopt);
  EXPECT_TRUE(src.is_running());
  src.stop();
  EXPECT_EQ(count(cap.messages(), "soundsiphon 已退出 (退出状态: 1)"), 1u);  // logged once
}

TEST(ScreenCaptureAudioSource, AFailedReadEndsTheReaderWithItsLogLine) {
  // The program's output handed over as a directory: every read fails (EISDIR).
  TempDir dir;
  ScreenCaptureOptions o = with_helper(FAKE_SIPHON_LIFELINE);
  // Starts the real child, then swaps its output before the source sees it. The lambda holds dir
  // by reference, which is sound because dir is declared before the source and so outlives it.
  o.spawn = [&dir](SpawnOptions spawn) {
    auto child = ChildProcess::spawn(std::move(spawn));
    int bad = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // EXPECT is used because ASSERT returns without a value, which does not compile in a lambda
    // that returns the child.
    EXPECT_GE(bad, 0);
    // dup3 puts the directory under the same descriptor number, so the child object needs no
    // change. The copy stays open when the first descriptor is closed.
    EXPECT_EQ(::dup3(bad, child->stdout_fd(), O_CLOEXEC), child->stdout_fd());
    ::close(bad);
    return child;
  };
  ScreenCaptureAudioSource src(o);
  LogCapture cap(logger());
  src.start();
  ASSERT_TRUE(eventually([&] { return !cap.messages_at(LogLevel::kError).empty(); }));
  // The error names the stream rather than a file path, and it is the only error logged.
  EXPECT_EQ(cap.messages_at(LogLevel::kError),
            std::vector<std::string>{"ScreenCaptureAudioSource 读取线程出错: [Errno 21] Is a directory: 'stdout'"});
  EXPECT_EQ(src.read_chunk(false), std::nullopt);
  EXPECT_TRUE(src.is_running());  // the caller still stops it
  // The child is still held after the reader failed, so stop has a process left to end and reap.
  pid_t pid = *src.child_pid();
  src.stop();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(count(cap.messages_at(LogLevel::kInfo), "ScreenCaptureAudioSource 已停止"), 1u);
}

TEST(ScreenCaptureAudioSource, DestructionStopsARunningSource) {
  // Declared outside the block so the pid can still be checked once the source is destroyed.
  pid_t pid;
  {
    ScreenCaptureAudioSource src(with_helper(FAKE_SIPHON_LIFELINE));
    src.start();
    pid = *src.child_pid();
  }
  // No stop was called: the destructor must end the child and also reap it before returning.
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace sonara

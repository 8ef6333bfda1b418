// A recording process killed with SIGKILL at random moments: every time, the
// task loads afterwards, its audio holds every chunk the task had accepted,
// and session.json lacks at most the results of the last 30 s.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "common/childproc.h"
#include "common/errors.h"
#include "sonara_engine/jobbook.h"
#include "support/testutil.h"

namespace sonara {
namespace {

namespace fs = std::filesystem;
using sonara::testing::read_file;
using sonara::testing::TempDir;

struct Progress {
  std::string task_id;
  int64_t audio_bytes = 0;      // audio handed and accepted before the kill
  double last_time = 0.0;       // task seconds of the last accepted call
  std::vector<double> results;  // task seconds of each accepted result, by index
};

Progress read_progress(const fs::path& path) {
  Progress p;
  std::string text = read_file(path);
  // A line cut short by the kill is not a report.
  text.erase(text.rfind('\n') + 1);
  std::istringstream in(text);
  std::string kind;
  while (in >> kind) {
    if (kind == "ready") {
      in >> p.task_id;
    } else if (kind == "a") {
      in >> p.audio_bytes >> p.last_time;
    } else if (kind == "r") {
      int64_t index;
      double t;
      in >> index >> t;
      EXPECT_EQ(index, static_cast<int64_t>(p.results.size()));
      p.results.push_back(t);
      p.last_time = t;
    }
  }
  return p;
}

uint16_t pattern_sample(int64_t k) { return static_cast<uint16_t>(k * 7919 + 13); }

// Waits until the child has accepted at least `audio_bytes` of audio.
bool wait_for_audio(const fs::path& progress, int64_t audio_bytes, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (fs::exists(progress, ec)) {
      std::string text = read_file(progress);
      size_t end = text.rfind('\n');
      size_t at = end == std::string::npos ? std::string::npos : text.rfind("\na ", end);
      if (!text.empty() && text.find('\n') != std::string::npos &&
          (audio_bytes == 0 || (at != std::string::npos && std::atoll(text.c_str() + at + 3) >= audio_bytes))) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(JobbookCrash, KilledRecordingKeepsItsAudioAndAllButTheLast30sOfResults) {
  constexpr int kRuns = 24;
  // The kill lands once the child is past a random point of task time (3-75 s
  // of audio), a few milliseconds later still: at any step of its work,
  // however fast the machine runs it.
  std::mt19937 rng(20250314);
  std::uniform_int_distribution<int64_t> kill_after_chunks(100, 2350);
  std::uniform_int_distribution<int> extra_us(0, 3000);
  double worst_loss = 0.0;
  int64_t most_audio = 0;
  int saved_somewhere = 0;

  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TempDir dir;
    const fs::path root = dir / "output";
    const fs::path progress = dir / "progress.txt";
    SpawnOptions opts;
    opts.argv = {JOBBOOK_CRASH_CHILD, root.string(), progress.string()};
    opts.stdin_mode = ChildStream::kNull;
    opts.stdout_mode = ChildStream::kNull;
    opts.stderr_mode = ChildStream::kInherit;
    auto child = ChildProcess::spawn(std::move(opts));
    ASSERT_TRUE(wait_for_audio(progress, 0, std::chrono::seconds(120)));
    ASSERT_TRUE(wait_for_audio(progress, kill_after_chunks(rng) * 1024, std::chrono::seconds(120)));
    std::this_thread::sleep_for(std::chrono::microseconds(extra_us(rng)));
    ExitStatus status = child->kill_and_reap();
    ASSERT_TRUE(status.signaled) << status.describe();
    ASSERT_EQ(status.code, SIGKILL);

    Progress p = read_progress(progress);
    ASSERT_FALSE(p.task_id.empty());

    // Audio: every accepted chunk is there, in order; at most the chunk in
    // flight at the kill follows, possibly cut short.
    std::string audio = read_file(root / p.task_id / "audio_temp.pcm");
    ASSERT_GE(static_cast<int64_t>(audio.size()), p.audio_bytes);
    ASSERT_LE(static_cast<int64_t>(audio.size()), p.audio_bytes + 1024);
    for (size_t i = 0; i + 1 < audio.size(); i += 2) {
      auto got = static_cast<uint16_t>(static_cast<uint8_t>(audio[i]) | (static_cast<uint8_t>(audio[i + 1]) << 8));
      ASSERT_EQ(got, pattern_sample(static_cast<int64_t>(i / 2))) << "sample " << i / 2;
    }
    most_audio = std::max(most_audio, p.audio_bytes);

    // State: loads, in running form, its results a prefix of those accepted.
    TaskManager tasks(root);
    Json state = tasks.load_task(p.task_id);
    EXPECT_EQ(state["status"], "running");
    const Json& saved = state["realtime_results"];
    ASSERT_EQ(state["result_count"], saved.size());
    ASSERT_LE(saved.size(), p.results.size() + 1);  // plus one whose save finished as it was killed
    for (size_t i = 0; i < saved.size(); ++i) {
      ASSERT_EQ(saved[i]["text"], "r" + std::to_string(i));
    }
    EXPECT_EQ(tasks.list_tasks().size(), 1u);

    // Loss: task time from the newest saved result to the last accepted one.
    if (!p.results.empty()) {
      double newest_saved = saved.empty() ? 0.0 : saved.back()["timestamp"].get<double>();
      double loss = std::max(0.0, p.results.back() - newest_saved);
      EXPECT_LT(loss, 30.0 + 1e-6) << "newest saved " << newest_saved << ", last accepted " << p.results.back();
      worst_loss = std::max(worst_loss, loss);
      if (!saved.empty()) ++saved_somewhere;
    }

    // The next start finishes it: every sample reaches audio.wav (a sample cut
    // by the kill excepted), the raw file goes, the task says it was interrupted.
    EXPECT_EQ(tasks.recover_interrupted_tasks(), std::vector<std::string>{p.task_id});
    state = tasks.load_task(p.task_id);
    EXPECT_EQ(state["status"], "interrupted");
    EXPECT_EQ(state["audio_file"], "audio.wav");
    EXPECT_DOUBLE_EQ(state["duration"].get<double>(), static_cast<double>(audio.size()) / 32000);
    EXPECT_EQ(tasks.load_audio(p.task_id).size(), audio.size() / 2);
    EXPECT_FALSE(fs::exists(root / p.task_id / "audio_temp.pcm"));
    // Every accepted result is back, those after the last save from the transcript.
    const Json& all = state["realtime_results"];
    ASSERT_GE(all.size(), p.results.size());
    ASSERT_LE(all.size(), p.results.size() + 1);  // plus one appended as it was killed
    EXPECT_EQ(state["result_count"], all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      ASSERT_EQ(all[i]["text"], "r" + std::to_string(i));
      ASSERT_EQ(all[i]["translation"], "结果" + std::to_string(i));
    }
    EXPECT_NE(read_file(root / p.task_id / "script.txt").find("# 状态: 已中断\n"), std::string::npos);
  }
  std::cout << "[ jobbook ] " << kRuns << " kills, most audio " << most_audio / 32000.0
            << " s, worst result loss " << worst_loss << " s of task time, " << saved_somewhere
            << " kills after an autosave\n";
  RecordProperty("worst_loss_s", std::to_string(worst_loss));
  // The kills must have landed after autosaves too, or the test shows little.
  EXPECT_GE(saved_somewhere, kRuns / 3);
}

// The temporaries of audio.wav in a task folder.
std::vector<fs::path> wav_temporaries(const fs::path& task_dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(task_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".audio.wav.") && name.ends_with(".tmp")) found.push_back(it->path());
  }
  return found;
}

// Waits until a temporary of audio.wav not in `known` holds data: the export
// of a finish or a recovery is under way.
bool wait_for_export(const fs::path& task_dir, const std::vector<fs::path>& known, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const fs::path& p : wav_temporaries(task_dir)) {
      std::error_code ec;
      if (std::find(known.begin(), known.end(), p) == known.end() && fs::file_size(p, ec) > 0 && !ec) return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

std::unique_ptr<ChildProcess> spawn_child(std::vector<std::string> args) {
  SpawnOptions opts;
  opts.argv = {JOBBOOK_CRASH_CHILD};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.stdin_mode = ChildStream::kNull;
  opts.stdout_mode = ChildStream::kNull;
  opts.stderr_mode = ChildStream::kInherit;
  return ChildProcess::spawn(std::move(opts));
}

TEST(JobbookCrash, KillsDuringTheAudioExportLeaveNoTemporaryBehind) {
  TempDir dir;
  const fs::path root = dir / "output";
  const fs::path progress = dir / "progress.txt";
  // 64 MiB of audio: each export pass takes long enough to be killed in.
  constexpr int64_t kChunks = 65536;

  // A finish killed in its export leaves the task running, its raw audio
  // whole and a partial audio.wav temporary.
  auto finisher = spawn_child({root.string(), progress.string(), "finish", std::to_string(kChunks)});
  ASSERT_TRUE(wait_for_audio(progress, 0, std::chrono::seconds(60)));
  const std::string task_id = read_progress(progress).task_id;
  ASSERT_FALSE(task_id.empty());
  const fs::path task_dir = root / task_id;
  ASSERT_TRUE(wait_for_export(task_dir, {}, std::chrono::seconds(120))) << "the finish never exported";
  ASSERT_TRUE(finisher->kill_and_reap().signaled);
  ASSERT_EQ(read_file(progress).find("done"), std::string::npos) << "the finish ended before the kill";
  const std::vector<fs::path> first = wav_temporaries(task_dir);
  ASSERT_EQ(first.size(), 1u);

  // A recovery removes that one before its own export; killed in it, it
  // leaves its own.
  auto recoverer = spawn_child({root.string(), progress.string(), "recover"});
  ASSERT_TRUE(wait_for_export(task_dir, first, std::chrono::seconds(120))) << "the recovery never exported";
  ASSERT_TRUE(recoverer->kill_and_reap().signaled);
  EXPECT_FALSE(fs::exists(first[0]));
  EXPECT_EQ(wav_temporaries(task_dir).size(), 1u);

  // A leftover whose number now belongs to an unrelated live process, held by
  // nobody, is a dead writer's; a file held locked is a writer still at work.
  SpawnOptions sleeper_opts;
  sleeper_opts.argv = {"sleep", "60"};
  sleeper_opts.search_path = true;
  sleeper_opts.stdin_mode = ChildStream::kNull;
  auto sleeper = ChildProcess::spawn(std::move(sleeper_opts));
  const fs::path reused_pid = task_dir / (".session.json." + std::to_string(sleeper->pid()) + ".0.tmp");
  std::ofstream(reused_pid) << "{}";
  const fs::path live_by_lock = task_dir / (".script.txt." + std::to_string(recoverer->pid()) + ".7.tmp");
  std::ofstream(live_by_lock) << "x";
  const int held = ::open(live_by_lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  // The next start removes both partial exports and the unheld leftover,
  // keeps the live writer's file and recovers every chunk.
  TaskManager tasks(root);
  EXPECT_EQ(tasks.recover_interrupted_tasks(), std::vector<std::string>{task_id});
  EXPECT_TRUE(wav_temporaries(task_dir).empty());
  EXPECT_FALSE(fs::exists(reused_pid));
  EXPECT_TRUE(fs::exists(live_by_lock));
  const Json state = tasks.load_task(task_id);
  EXPECT_EQ(state["status"], "interrupted");
  EXPECT_EQ(state["audio_file"], "audio.wav");
  EXPECT_EQ(state["chunk_count"], kChunks);
  EXPECT_EQ(fs::file_size(task_dir / "audio.wav"), 44u + kChunks * 1024);
  ::close(held);
  sleeper->kill_and_reap();
}

}  // namespace
}  // namespace sonara

// Task records: the exact files a live run leaves, the autosave rule, the
// finish with its audio export, and the task root's reads, listing and edits.
#include "sonara_engine/jobbook.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "common/childproc.h"
#include "common/errors.h"
#include "sonara_engine/utils/log.h"
#include "support/testutil.h"

namespace sonara {
namespace {

namespace fs = std::filesystem;
using sonara::testing::read_file;
using sonara::testing::TempDir;
using sonara::testing::write_file;

// A valid generated id whose date and minute match kStart in UTC, so sessions built with it and
// ids made from the fixture's clock agree. Expected file texts further down spell it out, so
// changing it means changing them too.
constexpr const char* kId = "20250314_0930_k3x9qa";
// 2025-03-14T09:30:05 UTC.
const auto kStart = std::chrono::system_clock::time_point(std::chrono::seconds(1741944605));

// Packs each value as one 16-bit little-endian sample, low byte first: -1 becomes ff ff and 32000
// becomes 00 7d. The narrowing keeps the low 16 bits, so unsigned header fields up to 65535 can be
// written with it as well; the WAV header tests rely on that for sizes split into two halves.
std::string pcm(std::initializer_list<int> samples) {
  std::string out;
  for (int s : samples) {
    auto v = static_cast<uint16_t>(static_cast<int16_t>(s));
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  }
  return out;
}

// The inverse of pcm(). The bytes go through uint8_t first, because a negative char would
// otherwise smear its sign over the other byte; the final int16_t cast restores the sample's sign,
// so 00 80 gives -32768. A single byte left at the end is dropped by the i + 1 bound.
std::vector<int> samples_of(const std::string& bytes) {
  std::vector<int> out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(bytes[i]) |
                                                             (static_cast<uint8_t>(bytes[i + 1]) << 8))));
  }
  return out;
}

// Counts line ends, so a last line without one is not counted. A transcript with no results gives
// 7: six header lines and the blank line that closes the header.
size_t count_lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// A wall clock that can jump while the monotonic clock only moves forward.
class SplitClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return wall; }
  std::chrono::steady_clock::time_point steady_now() const override { return steady; }
  // The two times are plain public members, so a test can move one without the other. FakeClock
  // has no such split in these tests, and the autosave boundary can only be told apart from a wall
  // clock rule when they differ.
  std::chrono::system_clock::time_point wall = kStart;
  // An arbitrary start unrelated to the wall time, so code that mixed up the two clocks would see
  // a difference of years.
  std::chrono::steady_clock::time_point steady{std::chrono::hours(5)};
};

// Gives each test its own temporary directory, a clock standing at kStart and a capture of the
// program's log. Sessions made with session() have the fixed id kId, while tasks made through a
// TaskManager get generated ids, so for those the path and text helpers must be given the id.
class JobbookTest : public ::testing::Test {
 protected:
  // tz_ is a member and so is already set when SetUp runs; tzset then makes the C library read it.
  // The expected texts show kStart as 09:30:05, its UTC reading, and would be off by the machine's
  // zone without this.
  void SetUp() override { tzset(); }
  void TearDown() override { tzset(); }

  // The fixture does not create this directory. Tests that start with a session or a TaskManager
  // therefore also check that the output root is made on demand.
  fs::path root() const { return dir_.path() / "output"; }
  fs::path task_dir(const std::string& id = kId) const { return root() / id; }
  std::string session_text(const std::string& id = kId) const { return read_file(task_dir(id) / "session.json"); }
  Json session_json(const std::string& id = kId) const { return parse_json(session_text(id)); }
  std::string script_text(const std::string& id = kId) const { return read_file(task_dir(id) / "script.txt"); }

  // Builds a session directly, without a TaskManager, so there is no current task and the id is
  // fixed. The folder may not exist yet: a second call in one test throws unless the first folder
  // was removed.
  std::unique_ptr<TaskSession> session(Json config = Json::object()) {
    return std::make_unique<TaskSession>(kId, std::move(config), root(), clock_);
  }

  sonara::testing::ScopedEnv tz_{"TZ", "UTC"};
  TempDir dir_;
  // Time stands still until a test advances it, which is what allows exact timestamps and
  // durations in the expected texts.
  FakeClock clock_{kStart};
  // Collects messages over the whole test. Loops that check for the presence or absence of a line
  // per case call clear() first, or a line of an earlier case would count.
  LogCapture log_{get_logger()};
};

// ---------------------------------------------------------------------------
// Task ids

TEST_F(JobbookTest, GeneratedIdsCarryTheLocalMinuteAndSixRandomCharacters) {
  // The clock does not move in the loop, so the date and minute are a fixed prefix and only the
  // six-character tail can differ. regex_match has to cover the whole id, so extra characters at
  // either end fail.
  std::regex form("20250314_0930_[a-z0-9]{6}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = generate_task_id(clock_);
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_TRUE(is_task_id(id));
    seen.insert(id);
  }
  // Six characters out of 36 give about 2.2 billion tails, so 50 draws practically never collide.
  // The bound still tolerates a few repeats, yet fails at once for a generator that returns a
  // constant or a short cycle.
  EXPECT_GT(seen.size(), 45u);
}

TEST_F(JobbookTest, OnlyTheGeneratedFormIsATaskId) {
  // The explicit length 20 keeps the trailing NUL in the string. That value and the one ending in
  // a slash have the exact length of a valid id, so a check of length alone, or one that stops at
  // the NUL, would let them pass.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "../20250314_0930_k3x9qa", "20250314_0930_k3x9q/",
                                "20250314_0930_K3X9QA", "20250314-0930_k3x9qa", "20250314_0930_k3x9qaa",
                                std::string("20250314_0930_k3x9q\0", 20), "2025031a_0930_k3x9qa"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_task_id(bad));
  }
  EXPECT_TRUE(is_task_id(kId));
}

TEST_F(JobbookTest, AnExistingTaskIsNamedByOnePlainPathComponent) {
  struct Case {
    std::string name;
    bool plain;
  };
  // Names of existing folders are held to a looser rule than generated ids: spaces, capitals and
  // non-ASCII text pass, and so does a name that merely begins with two dots. Refused are the
  // empty name, the two dot names, both kinds of slash, control characters including NUL and DEL,
  // and a name of 256 bytes.
  const std::vector<Case> cases = {
      {kId, true},           {"my-task", true},     {"20250314_0930_ABCDEF", true}, {"任务 一", true},
      {"..a", true},         {"", false},           {".", false},                   {"..", false},
      {"a/b", false},        {"/tmp", false},       {"a\\b", false},                {std::string("a\0b", 3), false},
      {"a\nb", false},       {"tab\t", false},      {"del\x7f", false},             {std::string(256, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_task_name(c.name), c.plain);
  }
}

// ---------------------------------------------------------------------------
// Recording

TEST_F(JobbookTest, NewSessionWritesTheRunningFormUnderAFreshRoot) {
  auto s = session(Json{{"model_id", "whisper-small"}, {"keep_audio", false}});
  EXPECT_TRUE(fs::is_directory(task_dir() / "segments"));
  // The raw audio file exists from the start, empty, before the first chunk arrives.
  EXPECT_EQ(fs::file_size(task_dir() / "audio_temp.pcm"), 0u);
  EXPECT_EQ(script_text(), "# 任务ID: 20250314_0930_k3x9qa\n# 开始时间: 2025-03-14T09:30:05\n# 状态: 运行中...\n\n");
  // The running form has 13 keys in this order, two-space indentation and no line end after the
  // last brace. It has neither "error" nor "retranscribe_status"; the finish adds those two, and
  // key counts in later tests (13, 14, 15) follow from that.
  EXPECT_EQ(session_text(),
            "{\n"
            "  \"task_id\": \"20250314_0930_k3x9qa\",\n"
            "  \"description\": \"\",\n"
            "  \"created_at\": \"2025-03-14T09:30:05\",\n"
            "  \"ended_at\": null,\n"
            "  \"duration\": 0.0,\n"
            "  \"status\": \"running\",\n"
            "  \"config\": {\n"
            "    \"model_id\": \"whisper-small\",\n"
            "    \"keep_audio\": false\n"
            "  },\n"
            "  \"audio_file\": null,\n"
            "  \"sample_rate\": 16000,\n"
            "  \"chunk_count\": 0,\n"
            "  \"vad_segment_count\": 0,\n"
            "  \"realtime_results\": [],\n"
            "  \"result_count\": 0\n"
            "}");
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(JobbookTest, RefusesWhatIsNotATaskIdAnObjectConfigOrAFreeDirectory) {
  EXPECT_THROW(TaskSession("../escape", Json::object(), root(), clock_), ValueError);
  // The root is <dir>/output, so "../escape" would have landed here. Its absence shows that the id
  // is judged before a directory is made.
  EXPECT_FALSE(fs::exists(dir_.path() / "escape"));
  EXPECT_THROW(TaskSession(kId, Json::array(), root(), clock_), TypeError);
  // This succeeds with the same id as the refused call above, so a config of the wrong type leaves
  // no folder behind; a leftover folder would make this call throw as the one below does.
  auto first = session();
  first->add_audio_chunk(pcm({1, 2, 3}));
  EXPECT_THROW(session(), FileSystemError);
  // Three samples of two bytes. The refused second session has not truncated or replaced the audio
  // of the first one.
  EXPECT_EQ(fs::file_size(task_dir() / "audio_temp.pcm"), 6u);
}

TEST_F(JobbookTest, ResultsReachTheScriptAtOnceAndTheStateFileEvery30Seconds) {
  auto s = session();
  clock_.advance_seconds(10);
  // Ten seconds after the creation, less than the 30 needed: the entry goes to script.txt at once,
  // while session.json still holds the state written when the session was created.
  s->add_result("first", "transcription", "en");
  EXPECT_EQ(script_text().substr(script_text().find("[1]")), "[1]\nfirst\n\n");
  EXPECT_EQ(session_json()["result_count"], 0);

  // 10 + 21 = 31 seconds have passed since the state was written at creation, so this result
  // triggers a save, and that save carries both results.
  clock_.advance_seconds(21);
  s->add_result("second", "transcription", "en", {.translation = "第二"});
  Json state = session_json();
  EXPECT_EQ(state["result_count"], 2);
  EXPECT_EQ(state["realtime_results"][1]["translation"], "第二");
  EXPECT_EQ(log_.messages_at(LogLevel::kDebug).back(), "自动保存运行状态: 2 条结果");

  // Chunks and segments alone never save.
  clock_.advance_seconds(60);
  // The 60 seconds make a save overdue, but the interval is only looked at when a result is added.
  // The file still shows the chunk count of the last save, which was 0.
  s->add_audio_chunk(pcm({1, 2}));
  s->save_vad_segment(pcm({1}));
  EXPECT_EQ(session_json()["chunk_count"], 0);
}

TEST_F(JobbookTest, AutosaveBoundaryIsThirtySecondsOnTheMonotonicClock) {
  struct Case {
    const char* name;
    double wall_step;    // seconds the wall clock moves
    double steady_step;  // seconds the monotonic clock moves
    bool saves;
  };
  // Each row moves the two clocks by its own step. The last two rows decide which clock counts: an
  // hour backwards on the wall still saves after 30 monotonic seconds, and two hours forwards on
  // the wall do not save after one.
  const Case kCases[] = {
      {"exactly 30.0 s", 30.0, 30.0, true},
      {"29.9 s", 29.9, 29.9, false},
      {"wall clock set back an hour", -3600.0, 30.0, true},
      {"wall clock jumps ahead", 7200.0, 1.0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SplitClock clock;
    // The session uses the case's own directory because the id is the same in each case and a
    // taken folder is refused.
    TaskSession s(kId, Json::object(), dir.path(), clock);
    // The steps are turned into whole microseconds. 30.0 converts exactly, so the first case sits
    // right on the boundary and shows that 30 seconds are enough, not just more than 30.
    clock.wall += std::chrono::microseconds(static_cast<int64_t>(c.wall_step * 1e6));
    clock.steady += std::chrono::microseconds(static_cast<int64_t>(c.steady_step * 1e6));
    s.add_result("x", "transcription", "en");
    // The file written at creation holds 0 results, so a 1 can only come from a save made by this
    // one add_result call.
    EXPECT_EQ(parse_json(read_file(dir.path() / kId / "session.json"))["result_count"], c.saves ? 1 : 0);
  }
}

TEST_F(JobbookTest, ResultEntriesKeepOnlyWhatWasGiven) {
  auto s = session();
  // Without a time, or with a time of zero, an entry gets its index times 0.1. The expected values
  // carry the rounding of that product in doubles: 3 * 0.1 prints as 0.30000000000000004 and 7 *
  // 0.1 as 0.7000000000000001.
  s->add_result("a", "transcription", "en");                                       // index 0, no time
  s->add_result("b", "transcription", "en", {.timestamp = 12});                    // integer time
  s->add_result("c", "transcription", "en", {.timestamp = 0.0});                   // zero -> index * 0.1
  // An empty translation and an empty segment list are treated as not given, so the stored entry
  // has just the five basic keys.
  s->add_result("d", "transcription", "en", {.translation = "", .segments = Json::array()});
  s->add_result("e", "translation", "zh", {.translation = "五", .segments = Json::array({{{"start", 0.0}}})});
  // An empty text is still a result: it takes an index and its own transcript entry, so the
  // numbering of later entries does not shift.
  s->add_result("", "transcription", "en");
  s->add_result("g", "transcription", "en");
  s->add_result("h", "transcription", "en");
  // Nothing has been saved since creation. The 30 seconds make the next result write the state,
  // and with it the eight entries before it.
  clock_.advance_seconds(30);
  s->add_result("i", "transcription", "en");

  Json results = session_json()["realtime_results"];
  ASSERT_EQ(results.size(), 9u);
  EXPECT_EQ(dump_json(results[1]["timestamp"]), "12.0");
  EXPECT_EQ(dump_json(results[2]["timestamp"]), "0.2");
  EXPECT_EQ(dump_json(results[3]["timestamp"]), "0.30000000000000004");
  EXPECT_EQ(dump_json(results[7]["timestamp"]), "0.7000000000000001");
  EXPECT_EQ(dump_json(results[0], -1), R"({"index":0,"timestamp":0.0,"type":"transcription","text":"a","language":"en"})");
  EXPECT_EQ(dump_json(results[3], -1),
            R"({"index":3,"timestamp":0.30000000000000004,"type":"transcription","text":"d","language":"en"})");
  EXPECT_EQ(dump_json(results[4], -1),
            R"({"index":4,"timestamp":0.4,"type":"translation","text":"e","language":"zh","translation":"五","segments":[{"start":0.0}]})");
  std::string script = script_text();
  // An entry is its number in brackets (index + 1), the text, the translation if there is one, and
  // a blank line. The empty text of index 5 therefore shows as "[6]" followed by two empty lines.
  EXPECT_NE(script.find("[4]\nd\n\n[5]\ne\n五\n\n[6]\n\n\n[7]\n"), std::string::npos);
}

TEST_F(JobbookTest, AWrongSegmentsValueChangesNothing) {
  auto s = session();
  std::string before = script_text();
  // The value is checked before anything is stored or written. If the check came after the
  // transcript was appended, script.txt would hold an entry that the result list lacks, and the
  // numbering of the two would drift apart.
  EXPECT_THROW(s->add_result("x", "transcription", "en", {.segments = Json("not a list")}), TypeError);
  EXPECT_TRUE(s->results().empty());
  EXPECT_EQ(script_text(), before);
}

TEST_F(JobbookTest, AudioChunksAreAppendedAndCountedAlsoWhenEmpty) {
  auto s = session();
  s->add_audio_chunk(pcm({1, -1}));
  // An empty chunk adds no bytes but still counts as a chunk, hence 3 chunks and 6 bytes.
  s->add_audio_chunk("");
  s->add_audio_chunk(pcm({7}));
  EXPECT_EQ(s->chunk_count(), 3);
  EXPECT_EQ(s->total_audio_bytes(), 6);
  EXPECT_EQ(read_file(task_dir() / "audio_temp.pcm"), pcm({1, -1, 7}));
  // One second is 32000 bytes: 16000 samples of two bytes in one channel. Durations throughout
  // these tests come from this division, not from the clock.
  EXPECT_DOUBLE_EQ(s->get_audio_duration(), 6.0 / 32000);
}

TEST_F(JobbookTest, SegmentsAreNumberedFilesAndComeBackInNumberOrder) {
  TaskManager tasks(root(), clock_);
  auto s = tasks.create_task(Json::object());
  // 48000 bytes divided by 32000 bytes per second is the 1.50 seconds in the log line.
  s->save_vad_segment(std::string(48000, '\x01'));
  EXPECT_EQ(log_.messages_at(LogLevel::kDebug).back(), "VAD segment 1: 1.50秒");
  EXPECT_EQ(fs::file_size(s->segments_dir / "0001.pcm"), 48000u);
  // Each segment holds its own number as text, so the order after loading can be read from the
  // contents. The loop goes past 9999 because names are padded to four digits and then grow a
  // fifth: sorted as text, "10000.pcm" would come before "9999.pcm", so the loader has to order by
  // number.
  for (int i = 2; i <= 10001; ++i) s->save_vad_segment(std::to_string(i));
  EXPECT_TRUE(fs::exists(s->segments_dir / "9999.pcm"));
  EXPECT_TRUE(fs::exists(s->segments_dir / "10000.pcm"));
  write_file(s->segments_dir / "notes.txt", "not a segment");

  std::vector<std::string> segments = tasks.load_segments(s->task_id);
  ASSERT_EQ(segments.size(), 10001u);
  // Starts at 2 because the first segment holds the 48000 filler bytes instead of its number. The
  // size check above also shows that notes.txt was passed over.
  for (int i = 2; i <= 10001; ++i) ASSERT_EQ(segments[static_cast<size_t>(i - 1)], std::to_string(i)) << i;
}

// ---------------------------------------------------------------------------
// Finishing

TEST_F(JobbookTest, FinishWritesTheFinalFormAndTheFinalHeader) {
  auto s = session(Json{{"model_id", "whisper-small"}, {"keep_audio", false}});
  // Two chunks of 32000 bytes make exactly 2.0 seconds of audio. The clock moves 2.5 seconds in
  // this test, so the expected duration and end time show that the first follows the audio and the
  // second the clock.
  s->add_audio_chunk(std::string(32000, '\0'));
  s->add_audio_chunk(std::string(32000, '\0'));
  s->save_vad_segment(pcm({1}));
  clock_.advance_seconds(1.5);
  // Only 1.5 seconds have passed, so no running save happens and the entry reaches session.json
  // through the finish alone. Quotes, a line break and non-ASCII text check the escaping: the
  // break is written as \n in JSON but as a real line break in the transcript.
  s->add_result("He said \"hi\"\n再见", "transcription", "en",
                {.translation = "他说“嗨”", .segments = Json::array({{{"start", 0.0}, {"end", 1.5}, {"text", "hi"}}}),
                 .timestamp = 1.25});
  clock_.advance_seconds(1.0);
  Json record = s->finish();

  // The final form has the running form's keys plus "error" right after "status" and
  // "retranscribe_status" at the end. The fraction of a second is written with six digits when it
  // is not zero, as in ended_at, and left out otherwise, as in created_at.
  const std::string want =
      "{\n"
      "  \"task_id\": \"20250314_0930_k3x9qa\",\n"
      "  \"description\": \"\",\n"
      "  \"created_at\": \"2025-03-14T09:30:05\",\n"
      "  \"ended_at\": \"2025-03-14T09:30:07.500000\",\n"
      "  \"duration\": 2.0,\n"
      "  \"status\": \"completed\",\n"
      "  \"error\": null,\n"
      "  \"config\": {\n"
      "    \"model_id\": \"whisper-small\",\n"
      "    \"keep_audio\": false\n"
      "  },\n"
      "  \"audio_file\": null,\n"
      "  \"sample_rate\": 16000,\n"
      "  \"chunk_count\": 2,\n"
      "  \"vad_segment_count\": 1,\n"
      "  \"realtime_results\": [\n"
      "    {\n"
      "      \"index\": 0,\n"
      "      \"timestamp\": 1.25,\n"
      "      \"type\": \"transcription\",\n"
      "      \"text\": \"He said \\\"hi\\\"\\n再见\",\n"
      "      \"language\": \"en\",\n"
      "      \"translation\": \"他说“嗨”\",\n"
      "      \"segments\": [\n"
      "        {\n"
      "          \"start\": 0.0,\n"
      "          \"end\": 1.5,\n"
      "          \"text\": \"hi\"\n"
      "        }\n"
      "      ]\n"
      "    }\n"
      "  ],\n"
      "  \"result_count\": 1,\n"
      "  \"retranscribe_status\": null\n"
      "}";
  EXPECT_EQ(session_text(), want);
  // The record returned by finish() is the one written, so a caller can use it without reading the
  // file again.
  EXPECT_EQ(dump_json(record), want);
  // The header is replaced while the entries below it stay: end time, duration with one decimal
  // and result count are new, and the status line changes from running to completed.
  EXPECT_EQ(script_text(),
            "# 任务ID: 20250314_0930_k3x9qa\n# 开始时间: 2025-03-14T09:30:05\n# 结束时间: 2025-03-14T09:30:07.500000\n"
            "# 时长: 2.0秒\n# 结果数: 1\n# 状态: 已完成\n\n[1]\nHe said \"hi\"\n再见\n他说“嗨”\n\n");
  EXPECT_FALSE(fs::exists(task_dir() / "audio_temp.pcm"));
  EXPECT_FALSE(fs::exists(task_dir() / "audio.wav"));
  EXPECT_TRUE(log_.contains("脚本保存至: " + (task_dir() / "script.txt").string()));
  EXPECT_EQ(log_.messages_at(LogLevel::kInfo).back(), "任务结束: 20250314_0930_k3x9qa, 状态: completed, 时长: 2.00秒");
  // to_dict() is a short summary for callers, not the file's form: it leaves out the results
  // themselves and has its own key order, with the duration last.
  EXPECT_EQ(dump_json(s->to_dict(), -1),
            R"({"task_id":"20250314_0930_k3x9qa","created_at":"2025-03-14T09:30:05","ended_at":"2025-03-14T09:30:07.500000",)"
            R"("status":"completed","config":{"model_id":"whisper-small","keep_audio":false},"chunk_count":2,"result_count":1,"duration":2.0})");

  // Recording calls after the finish change nothing on disk.
  EXPECT_THROW(s->add_result("late", "transcription", "en"), RuntimeError);
  EXPECT_THROW(s->save_vad_segment(pcm({1})), RuntimeError);
  // Unlike results and segments, a late audio chunk is accepted without an exception. It raises
  // the chunk count in memory from 2 to 3, while the state file stays as the finish wrote it.
  s->add_audio_chunk(pcm({5}));
  EXPECT_EQ(s->chunk_count(), 3);
  EXPECT_EQ(session_text(), want);
  EXPECT_FALSE(fs::exists(task_dir() / "segments" / "0002.pcm"));
}

TEST_F(JobbookTest, TheScriptHeaderStatesTheRealStatus) {
  struct Case { const char* status; const char* line; };
  const Case kCases[] = {{"completed", "# 状态: 已完成\n"}, {"stopped", "# 状态: 已停止\n"}, {"error", "# 状态: 失败\n"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    // The same id is used in each case, so each needs a fresh directory.
    TempDir dir;
    TaskSession s(kId, Json::object(), dir.path(), clock_);
    Json record = s.finish(c.status);
    EXPECT_EQ(record["status"], c.status);
    std::string script = read_file(dir.path() / kId / "script.txt");
    EXPECT_EQ(count_lines(script), 7u);  // no results: the final header alone
    EXPECT_NE(script.find(c.line), std::string::npos) << script;
  }
}

TEST_F(JobbookTest, FinishHeaderKeepsEveryEntryAndSurvivesAMissingScript) {
  auto s = session();
  s->add_result("one", "transcription", "en");
  // The text contains the number mark of another entry. Replacing the header must not take it for
  // the start of the entries.
  s->add_result("two [1]", "transcription", "en", {.translation = "二"});
  s->finish("stopped");
  std::string script = script_text();
  // The first blank line ends the header, so what follows it is the entries alone, compared byte
  // for byte.
  EXPECT_EQ(script.substr(script.find("\n\n") + 2), "[1]\none\n\n[2]\ntwo [1]\n二\n\n");
  // A second finish rewrites the header above the same entries.
  clock_.advance_seconds(2);
  // Finishing twice is allowed. The end time moves on by the two seconds, and the entries must not
  // be doubled or lost when the header is replaced a second time.
  s->finish("stopped");
  EXPECT_EQ(script_text().substr(script_text().find("\n\n") + 2), "[1]\none\n\n[2]\ntwo [1]\n二\n\n");
  EXPECT_NE(script_text().find("# 结束时间: 2025-03-14T09:30:07\n"), std::string::npos);

  TempDir other;
  TaskSession t(kId, Json::object(), other.path(), clock_);
  fs::remove(other.path() / kId / "script.txt");
  // With no transcript on disk there are no entries to carry over, and the finish writes a new
  // file holding just the header.
  t.finish();
  EXPECT_EQ(count_lines(read_file(other.path() / kId / "script.txt")), 7u);
}

// Samples in, samples of audio.wav out, and the gain log line.
TEST_F(JobbookTest, WavExportNormalisesToThePeakTarget) {
  // The peak is the largest absolute sample, the gain is 29000 / peak but at most 100, and the
  // products are cut towards zero. A null gain_line demands that no normalisation line is logged;
  // a null peak_line just leaves that line unchecked.
  struct Case {
    const char* name;
    std::vector<int> in;
    std::vector<int> out;
    const char* gain_line;  // null: no normalisation line
    const char* peak_line;
  };
  // Peak 11600 gives gain 2.5, so 3 becomes 7.5 and is cut to 7, and -3 becomes -7. Peak 145 would
  // need a gain of 200 and gets 100. For -32768 the peak is 32768, which does not fit a 16-bit
  // sample, and the gain of about 0.885 turns 100 into 88 and 32767 into 28999. Silence has no
  // peak to scale from and is copied.
  const Case kCases[] = {
      {"silence", {0, 0, 0}, {0, 0, 0}, nullptr, "音频分析完成: 峰值 0.00"},
      {"gain 2.5", {3, -3, 11600, -11600}, {7, -7, 29000, -29000},
       "应用音量标准化: 原始峰值 11600.0 -> 目标 29000.0, 增益 2.50x", "音频分析完成: 峰值 11600.00"},
      {"gain capped at 100", {145, 1, -2}, {14500, 100, -200},
       "应用音量标准化: 原始峰值 145.0 -> 目标 29000.0, 增益 100.00x", nullptr},
      {"full-scale negative", {-32768, 100, 32767}, {-29000, 88, 28999},
       "应用音量标准化: 原始峰值 32768.0 -> 目标 29000.0, 增益 0.89x", nullptr},
      {"already at target", {29000, -5, 12345}, {29000, -5, 12345},
       "应用音量标准化: 原始峰值 29000.0 -> 目标 29000.0, 增益 1.00x", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The absence of a gain line is checked for the silent case, so lines of earlier cases have to
    // go.
    log_.clear();
    TaskSession s(kId, Json{{"keep_audio", true}}, dir.path(), clock_);
    std::string bytes;
    for (int v : c.in) bytes += pcm({v});
    s.add_audio_chunk(bytes);
    Json record = s.finish();
    EXPECT_EQ(record["audio_file"], "audio.wav");
    EXPECT_EQ(record["status"], "completed");
    std::string wav = read_file(dir.path() / kId / "audio.wav");
    // The file is a 44-byte header followed by as many data bytes as were recorded: scaling
    // changes the samples, not their number.
    ASSERT_EQ(wav.size(), 44 + bytes.size());
    EXPECT_EQ(samples_of(wav.substr(44)), c.out);
    EXPECT_FALSE(fs::exists(dir.path() / kId / "audio_temp.pcm"));
    bool logged_gain = false;
    for (const auto& m : log_.messages()) logged_gain |= m.rfind("应用音量标准化", 0) == 0;
    if (c.gain_line) {
      EXPECT_TRUE(log_.contains(c.gain_line));
    } else {
      EXPECT_FALSE(logged_gain);
    }
    if (c.peak_line) {
      EXPECT_TRUE(log_.contains(c.peak_line));
    }
    EXPECT_TRUE(log_.contains("音频保存至: " + (dir.path() / kId / "audio.wav").string()));
  }
}

TEST_F(JobbookTest, WavHeaderIsCanonicalAndThePeakMayLieInALaterBlock) {
  // keep_audio is given as the number 1 and not as true; the export still has to happen.
  auto s = session(Json{{"keep_audio", 1}});
  std::string bytes;
  for (int i = 0; i < 40000; ++i) bytes += pcm({100});
  // The loudest sample comes last, after 80000 bytes of quiet ones. The gain must be 29000 / 5800
  // = 5 for the whole file, so the first sample becomes 500. A gain worked out from the first part
  // alone would scale those samples by 100 instead.
  bytes += pcm({5800});
  s->add_audio_chunk(bytes);
  s->finish();
  std::string wav = read_file(task_dir() / "audio.wav");
  // pcm() writes 16-bit values, so 32-bit fields are given as low half, then high half. The data
  // has 80002 bytes, 0x3882 and 1; the RIFF size is 36 more, 80038, or 0x38a6 and 1. The format
  // fields are: block size 16, PCM, one channel, 16000 Hz, 32000 bytes per second, 2 bytes per
  // frame, 16 bits.
  const std::string header = std::string("RIFF") + pcm({static_cast<int>(36 + bytes.size()) & 0xffff,
                                                          static_cast<int>(36 + bytes.size()) >> 16}) +
                             "WAVEfmt " + pcm({16, 0, 1, 1, 16000, 0, 32000, 0, 2, 16}) + "data" +
                             pcm({static_cast<int>(bytes.size()) & 0xffff, static_cast<int>(bytes.size()) >> 16});
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 44), header);
  std::vector<int> out = samples_of(wav.substr(44));
  ASSERT_EQ(out.size(), 40001u);
  EXPECT_EQ(out[0], 500);
  EXPECT_EQ(out.back(), 29000);
}

TEST_F(JobbookTest, AudioIsKeptOnlyWhenAskedAndReceived) {
  struct Case { const char* name; Json config; std::string audio; };
  // The third case asks for the audio but hands over one empty chunk: with zero bytes no WAV file
  // is made and the record says null, as if the audio had not been asked for. The raw file is
  // removed in all three.
  const Case kCases[] = {
      {"keep_audio false", Json{{"keep_audio", false}}, pcm({1, 2})},
      {"keep_audio absent", Json::object(), pcm({1, 2})},
      {"no audio received", Json{{"keep_audio", true}}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TaskSession s(kId, c.config, dir.path(), clock_);
    s.add_audio_chunk(c.audio);
    Json record = s.finish();
    EXPECT_TRUE(record["audio_file"].is_null());
    EXPECT_FALSE(fs::exists(dir.path() / kId / "audio.wav"));
    EXPECT_FALSE(fs::exists(dir.path() / kId / "audio_temp.pcm"));
  }
}

TEST_F(JobbookTest, AFailedExportKeepsTheRecordingAndSaysSo) {
  // The caller's own error may be present, absent or empty. It must not be lost when the export
  // adds a second one, and an empty one must not leave a stray separator to check against.
  for (const auto& given : std::vector<std::optional<std::string>>{std::string("capture lost"), std::nullopt, ""}) {
    SCOPED_TRACE(given.value_or("<none>"));
    TempDir dir;
    TaskSession s(kId, Json{{"keep_audio", true}}, dir.path(), clock_);
    s.add_audio_chunk(pcm({1000, -1000}));
    fs::create_directory(dir.path() / kId / "audio.wav");  // the export cannot put its file there

    // The caller asks for "completed", but the failed export turns the status into "error" in the
    // returned record, in session.json and in the transcript header alike.
    Json record = s.finish("completed", given);
    EXPECT_EQ(record["status"], "error");
    EXPECT_TRUE(record["audio_file"].is_null());
    std::string error = record["error"].get<std::string>();
    if (given && !given->empty()) {
      EXPECT_EQ(error.rfind("capture lost; ", 0), 0u) << error;
    }
    // More than the caller's text plus the two characters of "; " means that the export's own
    // message is really there. Without a caller's text it just has to be longer than two
    // characters.
    EXPECT_GT(error.size(), given.value_or("").size() + 2);
    // The raw recording is now the sole copy of the audio, so it must stay, byte for byte and
    // without the gain applied.
    EXPECT_EQ(read_file(dir.path() / kId / "audio_temp.pcm"), pcm({1000, -1000}));
    EXPECT_EQ(parse_json(read_file(dir.path() / kId / "session.json"))["status"], "error");
    EXPECT_NE(read_file(dir.path() / kId / "script.txt").find("# 状态: 失败\n"), std::string::npos);
    EXPECT_TRUE(log_.contains("完成任务时保存音频失败: "));

    // Once the obstacle is gone, finishing again exports the kept recording.
    fs::remove(dir.path() / kId / "audio.wav");
    // The session can be finished again after a failure because it kept the raw file. The peak of
    // 1000 gives a gain of 29, hence 29000 and -29000.
    record = s.finish("completed");
    EXPECT_EQ(record["audio_file"], "audio.wav");
    EXPECT_EQ(samples_of(read_file(dir.path() / kId / "audio.wav").substr(44)), (std::vector<int>{29000, -29000}));
    EXPECT_FALSE(fs::exists(dir.path() / kId / "audio_temp.pcm"));
  }
}

TEST_F(JobbookTest, AFailedFinalWriteIsReportedAndLeavesTheRunningHeader) {
  auto s = session();
  s->add_result("one", "transcription", "en");
  fs::remove(task_dir() / "session.json");
  // A directory in the place of session.json makes the final write fail without depending on file
  // permissions, which would not stop a test run as root.
  fs::create_directory(task_dir() / "session.json");
  // The failure does not come out as an exception: the caller gets the complete record, and learns
  // of the failed write from last_save_error() and the log.
  Json record = s->finish();
  EXPECT_EQ(record["result_count"], 1);
  EXPECT_TRUE(log_.contains("保存最终 session 失败: "));
  ASSERT_TRUE(s->last_save_error().has_value());
  // The transcript header stays in its running form when the state file could not be written, so
  // the two files do not disagree about whether the task has ended.
  EXPECT_NE(script_text().find("# 状态: 运行中...\n"), std::string::npos);
}

TEST_F(JobbookTest, ADescriptionSetWhileRecordingSurvivesTheSessionsWrites) {
  // Two task roots over one directory stand for two users of it. The session belongs to the first
  // and is not told of the description that the second writes into session.json.
  TaskManager engine_root(root(), clock_);
  TaskManager gui_root(root(), clock_);
  auto s = engine_root.create_task(Json::object());
  gui_root.set_task_description(s->task_id, "周会");
  // Makes the next result save the state. The session's own description is empty, so that save has
  // to take over the one found in the file; the finish further down has to do the same.
  clock_.advance_seconds(30);
  s->add_result("x", "transcription", "en");
  EXPECT_EQ(session_json(s->task_id)["description"], "周会");
  EXPECT_EQ(engine_root.finish_current_task()->at("description"), "周会");
  EXPECT_EQ(session_json(s->task_id)["description"], "周会");
}

// ---------------------------------------------------------------------------
// Task root

TEST_F(JobbookTest, RootDefaultsToTheEngineOutputDirectory) {
  // The default root is relative to the working directory, so the test moves there first and
  // leaves no folder elsewhere.
  sonara::testing::ScopedCwd cwd(dir_.path());
  TaskManager tasks(std::nullopt, clock_);
  EXPECT_TRUE(fs::is_directory(dir_.path() / "output"));
  // Neither "a" nor "b" exists: missing parent directories are created along with the root.
  TaskManager nested(dir_.path() / "a" / "b", clock_);
  EXPECT_TRUE(fs::is_directory(dir_.path() / "a" / "b"));
}

TEST_F(JobbookTest, CreateAndFinishTheCurrentTask) {
  TaskManager tasks(root(), clock_);
  EXPECT_EQ(tasks.get_current_task(), nullptr);
  // Finishing with no current task is no error; the empty optional tells the caller that there was
  // nothing to finish.
  EXPECT_FALSE(tasks.finish_current_task().has_value());

  auto first = tasks.create_task(Json{{"model_id", "m"}});
  EXPECT_TRUE(log_.contains("创建任务: " + first->task_id));
  // A new task takes the place of the current one without finishing it. The first stays "running"
  // on disk, as checked below, and finish_current_task() then ends the second alone.
  auto second = tasks.create_task(Json::object());
  EXPECT_EQ(tasks.get_current_task(), second);
  Json record = *tasks.finish_current_task("stopped");
  EXPECT_EQ(record["status"], "stopped");
  EXPECT_EQ(tasks.get_current_task(), nullptr);
  EXPECT_EQ(session_json(first->task_id)["status"], "running");
  EXPECT_THROW(tasks.create_task(Json("not a map")), TypeError);
}

TEST_F(JobbookTest, ATakenIdIsNeverReused) {
  // The generator hands out the same id twice. The first task takes it, the second finds the
  // folder taken and has to ask again, which gives the third value. at() throws if more than three
  // ids are asked for.
  std::vector<std::string> ids = {kId, kId, "20250314_0930_zzzzzz"};
  size_t next = 0;
  TaskManager tasks(root(), clock_, [&] { return ids.at(next++); });
  auto old = tasks.create_task(Json::object());
  old->add_audio_chunk(pcm({1, 2, 3}));
  old->add_result("keep me", "transcription", "en");
  old->finish();
  // Taken after the finish, so the comparison below covers the final state: creating the second
  // task must neither truncate nor rewrite the folder that already has the id.
  const std::string before = session_text();

  auto fresh = tasks.create_task(Json::object());
  EXPECT_EQ(fresh->task_id, "20250314_0930_zzzzzz");
  EXPECT_EQ(session_text(), before);
  EXPECT_NE(script_text().find("keep me"), std::string::npos);
}

TEST_F(JobbookTest, ANameThatIsNoPlainComponentNamesNoTaskAnywhere) {
  // Files planted where such names would lead if used as paths.
  TaskManager tasks(root(), clock_);
  // Joined to the root as paths, ".." would reach this file, "", "." and "../output" the one in
  // the root itself, and "a/b" the nested one. The files exist so that a missing check would show
  // as a successful load or a changed file, not as a plain "not found".
  write_file(dir_.path() / "session.json", R"({"task_id": "outside"})");
  write_file(root() / "session.json", R"({"task_id": "root"})");
  fs::create_directories(root() / "a" / "b" / "segments");
  write_file(root() / "a" / "b" / "session.json", R"({"task_id": "nested"})");
  write_file(root() / "a" / "b" / "audio.wav", "RIFF");
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "../output", "/tmp", "a\nb",
                                                        std::string("a\0b", 3)}) {
    SCOPED_TRACE(id);
    try {
      tasks.load_task(id);
      ADD_FAILURE() << "loaded";
    } catch (const FileNotFoundError& e) {
      // what() ends at a NUL; the text up to it is the id's.
      EXPECT_EQ(std::string(e.what()), "任务不存在: " + id.substr(0, id.find('\0')));
    }
    EXPECT_THROW(tasks.set_task_description(id, "x"), FileNotFoundError);
    EXPECT_THROW(tasks.save_full_transcription(id, Json{{"srt_path", "x.srt"}}), FileNotFoundError);
    EXPECT_THROW(tasks.load_audio(id), FileNotFoundError);
    EXPECT_THROW(tasks.load_segments(id), FileNotFoundError);
    // Deleting and looking up a directory answer a bad name with false or nothing, while loading
    // and writing throw. Callers have to handle the two groups differently.
    EXPECT_FALSE(tasks.delete_task(id));
    EXPECT_FALSE(tasks.task_directory(id).has_value());
  }
  // No folder of this name exists here, yet the path is returned: task_directory() judges the name
  // and any link in its place, and does not promise that the task exists.
  EXPECT_EQ(tasks.task_directory(kId), root() / kId);
  EXPECT_EQ(read_file(dir_.path() / "session.json"), R"({"task_id": "outside"})");
  EXPECT_EQ(read_file(root() / "a" / "b" / "session.json"), R"({"task_id": "nested"})");
  EXPECT_TRUE(fs::exists(root() / "a" / "b"));
  EXPECT_FALSE(fs::exists(root() / "full_transcription.json"));
  EXPECT_FALSE(fs::exists(root() / "a" / "b" / "full_transcription.json"));
  // The root's own session.json is a file, not a task folder, and "a" holds no state file
  // directly. The listing looks one level down and does not descend to a/b.
  EXPECT_TRUE(tasks.list_tasks().empty());
}

TEST_F(JobbookTest, EveryListedTaskCanBeLoadedDescribedRecordedAndDeleted) {
  TaskManager tasks(root(), clock_);
  // Names that generate_task_id() would not produce, such as folders renamed by hand. What the
  // listing shows has to be usable with the other calls. Each round deletes its folder, so the
  // listing holds exactly one task in the next.
  for (const std::string name : {"my-task", "20250314_0930_ABCDEF", "任务 一"}) {
    SCOPED_TRACE(name);
    fs::create_directories(root() / name / "segments");
    write_file(root() / name / "session.json", R"({"task_id": ")" + name + R"(", "status": "completed"})");
    const auto listed = tasks.list_tasks();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["task_id"], name);
    EXPECT_EQ(tasks.load_task(name)["status"], "completed");
    tasks.set_task_description(name, "说明");
    tasks.save_full_transcription(name, Json{{"srt_path", "x.srt"}});
    EXPECT_EQ(session_json(name)["description"], "说明");
    EXPECT_EQ(session_json(name)["retranscribe_status"]["srt_path"], "x.srt");
    EXPECT_TRUE(tasks.load_segments(name).empty());
    EXPECT_TRUE(tasks.delete_task(name));
    EXPECT_FALSE(fs::exists(root() / name));
  }
}

TEST_F(JobbookTest, ATaskIsNamedByItsFolderWhateverItsStateFileSays) {
  {
    // The inner block ends the session object before the folder is copied and listed, so the
    // copies are of a finished task with nothing still open.
    auto s = session();
    s->finish("completed");
  }
  // Copied and renamed by hand: the state files still name the original.
  const std::string original = session_text();
  for (const char* copy : {"copy-a", "copy-b"}) fs::copy(task_dir(), root() / copy, fs::copy_options::recursive);
  TaskManager tasks(root(), clock_);
  std::vector<std::string> ids;
  for (const auto& t : tasks.list_tasks()) ids.push_back(t["task_id"].get<std::string>());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{kId, "copy-a", "copy-b"}));
  // Said once for the whole listing.
  const auto messages = log_.messages();
  // Both copies are named in one message that starts with their count. The order in which a
  // directory is read is not fixed, so the check stops after the common prefix "copy-".
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) {
                            return m.starts_with("2 个任务目录的名称与其 session.json 中的 task_id 不同，以目录名为准: copy-");
                          }),
            1);
  // The id in the loaded record is replaced by the folder's name in memory; the comparisons below
  // show that the files keep the old one.
  EXPECT_EQ(tasks.load_task("copy-b")["task_id"], "copy-b");
  EXPECT_EQ(tasks.load_task(kId)["task_id"], kId);
  // The files are left as they are.
  EXPECT_EQ(read_file(root() / "copy-a" / "session.json"), original);
  EXPECT_EQ(read_file(root() / "copy-b" / "session.json"), original);
}

// A state file without an id of its own (none, null or "") names no other
// task: loading gives it back as read, and the listing does not count it
// among the renamed folders.
TEST_F(JobbookTest, AStateFileWithoutAnIdOfItsOwnIsReadAsItIsAndNamesNoOtherTask) {
  TaskManager tasks(root(), clock_);
  struct Case {
    std::string folder;
    std::string text;
    std::string loaded;  // load_task's record, compact
  };
  // The first three rows come back exactly as written, even without a task_id key. The last names
  // a different task, and there the folder's name replaces it. The values of n check that the
  // other fields, including the form of 1.0, pass through unchanged.
  const Case cases[] = {
      {"20250314_0930_noidxx", R"({"n": 1.0})", R"({"n":1.0})"},
      {"20250314_0930_nullid", R"({"task_id": null, "n": 2})", R"({"task_id":null,"n":2})"},
      {"20250314_0930_emptid", R"({"task_id": "", "n": 3})", R"({"task_id":"","n":3})"},
      {"20250314_0930_other1", R"({"task_id": "another", "n": 4})", R"({"task_id":"20250314_0930_other1","n":4})"},
  };
  for (const auto& c : cases) {
    fs::create_directories(root() / c.folder);
    write_file(root() / c.folder / "session.json", c.text);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(dump_json(tasks.load_task(c.folder), -1), c.loaded);
  }
  // Loading may have logged about the mismatch as well, so the log is emptied to count what the
  // listing alone reports.
  log_.clear();
  const auto listed = tasks.list_tasks();
  std::set<std::string> ids;
  for (const auto& t : listed) ids.insert(t["task_id"].get<std::string>());
  // Here the folder's name fills in for an id that is absent, null or empty, unlike in load_task:
  // a row of the listing must have an id by which the task can be opened.
  EXPECT_EQ(ids, (std::set<std::string>{"20250314_0930_noidxx", "20250314_0930_nullid", "20250314_0930_emptid",
                                        "20250314_0930_other1"}));
  const auto warnings = log_.messages_at(LogLevel::kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "1 个任务目录的名称与其 session.json 中的 task_id 不同，以目录名为准: 20250314_0930_other1");
}

TEST_F(JobbookTest, ATaskFolderThatIsALinkOrLiesOutsideTheRootIsNeitherListedNorWritten) {
  TaskManager tasks(root(), clock_);
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere / "segments");
  const std::string state = R"({"task_id": "linked", "status": "completed"})";
  write_file(elsewhere / "session.json", state);
  write_file(elsewhere / "audio.wav", "RIFF");
  // This link leads out of the root, and the one made further down leads to another task inside
  // it. Both count as no task: following the first would touch files elsewhere, and the second
  // would give one task two names.
  fs::create_directory_symlink(elsewhere, root() / "linked");
  // A real folder whose name is a link to it elsewhere in the root.
  fs::create_directories(root() / "real" / "segments");
  write_file(root() / "real" / "session.json", R"({"task_id": "real"})");
  fs::create_directory_symlink(root() / "real", root() / "alias");

  for (const std::string id : {"linked", "alias"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(tasks.task_directory(id).has_value());
    EXPECT_THROW(tasks.load_task(id), FileNotFoundError);
    EXPECT_THROW(tasks.load_audio(id), FileNotFoundError);
    EXPECT_THROW(tasks.load_segments(id), FileNotFoundError);
    EXPECT_THROW(tasks.save_full_transcription(id, Json{{"srt_path", "x.srt"}}), FileNotFoundError);
    EXPECT_THROW(tasks.set_task_description(id, "x"), FileNotFoundError);
    // Deleting reports that there is no such task and leaves the link itself in place, as the
    // is_symlink check below shows.
    EXPECT_FALSE(tasks.delete_task(id));
  }
  EXPECT_EQ(read_file(elsewhere / "session.json"), state);
  EXPECT_FALSE(fs::exists(elsewhere / "full_transcription.json"));
  EXPECT_FALSE(fs::exists(root() / "real" / "full_transcription.json"));
  EXPECT_TRUE(fs::is_symlink(root() / "linked"));
  const auto listed = tasks.list_tasks();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["task_id"], "real");
  EXPECT_TRUE(log_.contains("跳过无法访问的任务目录 linked"));

  // An output root that is itself a link is the root: its tasks are reachable.
  fs::create_directory_symlink(root(), dir_.path() / "root-link");
  // The rule about links applies to the folders within the root, not to the root's own path. A
  // link inside is refused just the same when the root is reached through one.
  TaskManager through_link(dir_.path() / "root-link", clock_);
  EXPECT_EQ(through_link.load_task("real")["task_id"], "real");
  EXPECT_THROW(through_link.load_task("linked"), FileNotFoundError);
}

TEST_F(JobbookTest, LoadTaskDropsRecognitionSegmentsButLeavesTheFile) {
  TaskManager tasks(root(), clock_);
  auto s = tasks.create_task(Json::object());
  s->add_result("a", "transcription", "en", {.segments = Json::array({{{"start", 0.0}}})});
  s->add_result("b", "transcription", "en");
  tasks.finish_current_task();
  Json loaded = tasks.load_task(s->task_id);
  EXPECT_FALSE(loaded["realtime_results"][0].contains("segments"));
  // The five keys left are index, timestamp, type, text and language; this result has no
  // translation.
  EXPECT_EQ(loaded["realtime_results"][0].size(), 5u);
  EXPECT_TRUE(session_json(s->task_id)["realtime_results"][0].contains("segments"));
  EXPECT_EQ(tasks.load_task(s->task_id), loaded);

  struct Case { const char* name; std::string text; ErrorKind kind; };
  // The two kinds of damage can be told apart by the kind of the error: text that does not parse,
  // and valid JSON whose top level is not an object.
  const Case kCases[] = {
      {"broken JSON", "{\"task_id\": ", ErrorKind::kJsonDecode},
      {"top level not an object", "[1, 2]", ErrorKind::kType},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(task_dir(s->task_id) / "session.json", c.text);
    try {
      tasks.load_task(s->task_id);
      ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
    }
  }
  // The folder names the task, whatever the file says.
  write_file(task_dir(s->task_id) / "session.json", R"({"task_id": "x", "n": 1.0})");
  EXPECT_EQ(dump_json(tasks.load_task(s->task_id), -1), R"({"task_id":")" + s->task_id + R"(","n":1.0})");
}

TEST_F(JobbookTest, LoadAudioReadsTheKeptWavFile) {
  TaskManager tasks(root(), clock_);
  auto s = tasks.create_task(Json{{"keep_audio", false}});
  tasks.finish_current_task();
  try {
    tasks.load_audio(s->task_id);
    ADD_FAILURE() << "loaded";
  } catch (const FileNotFoundError& e) {
    // The message gives the full path, and it is the same error type as for a missing task. A task
    // that did not keep its audio ends up here.
    EXPECT_EQ(std::string(e.what()), "音频文件不存在: " + root().string() + "/" + s->task_id + "/audio.wav");
  }
  // 0, 16384, -32768, 32767 as a canonical WAV file.
  std::string data = pcm({0, 16384, -32768, 32767});
  // A minimal file built by hand, so the reader is checked apart from the program's own export.
  // The RIFF size is 36 plus the 8 data bytes.
  write_file(task_dir(s->task_id) / "audio.wav",
             "RIFF" + pcm({36 + 8, 0}) + "WAVEfmt " + pcm({16, 0, 1, 1, 16000, 0, 32000, 0, 2, 16}) + "data" +
                 pcm({8, 0}) + data);
  // Samples are divided by 32768, which maps -32768 to exactly -1.0 and leaves 32767 just under
  // 1.0. These four values are exact as floats, so they can be compared for equality.
  EXPECT_EQ(tasks.load_audio(s->task_id), (std::vector<float>{0.0f, 0.5f, -1.0f, 0.999969482421875f}));
}

TEST_F(JobbookTest, LoadSegmentsNeedsTheDirectoryAndMayFindItEmpty) {
  TaskManager tasks(root(), clock_);
  auto s = tasks.create_task(Json::object());
  EXPECT_TRUE(tasks.load_segments(s->task_id).empty());
  // fs::remove() deletes a directory only when it is empty, which holds here because no segment
  // was saved. A missing directory is an error, while an empty one above gives an empty list.
  fs::remove(s->segments_dir);
  try {
    tasks.load_segments(s->task_id);
    ADD_FAILURE() << "loaded";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "segments目录不存在: " + root().string() + "/" + s->task_id + "/segments");
  }
}

TEST_F(JobbookTest, ListingSkipsWhatIsNoTaskAndSortsNewestFirst) {
  TaskManager tasks(root(), clock_);
  auto put = [&](const std::string& id, const std::string& text) {
    fs::create_directories(root() / id);
    write_file(root() / id / "session.json", text);
  };
  // The entries cover what a root may hold by accident. A plain file and a folder without
  // session.json are passed over silently, while a folder whose state file cannot be read or is
  // not an object gets a warning.
  write_file(root() / "20250314_0930_plain1", "a plain file");
  fs::create_directories(root() / "20250314_0930_nojson");
  put("20250314_0930_broken", "{\"task_id\": ");
  put("20250314_0930_array0", "[]");
  put("20250314_0930_ten000", R"({"task_id": "t10", "created_at": "2025-03-14T10:00:00", "status": "completed",)"
                              R"( "duration": 2.5, "result_count": 3, "config": {"m": 1}, "extra": true})");
  put("20250314_0930_nothin", "{}");
  put("20250314_0930_nine30", R"({"task_id": "t930", "description": null, "created_at": "2025-03-14T09:30:00"})");
  put("20250314_0930_nullat", R"({"task_id": "tnull", "created_at": null})");

  // Each under its folder's name, whatever id its file holds.
  std::vector<TaskSummary> list = tasks.list_tasks();
  ASSERT_EQ(list.size(), 4u);
  // A row has exactly these seven fields: "extra" is left out, and the missing description becomes
  // an empty string.
  EXPECT_EQ(dump_json(list[0], -1),
            R"({"task_id":"20250314_0930_ten000","description":"","created_at":"2025-03-14T10:00:00","duration":2.5,)"
            R"("status":"completed","result_count":3,"config":{"m":1}})");
  EXPECT_EQ(list[1]["task_id"], "20250314_0930_nine30");
  // A field that is there but null is passed on as null; the defaults are for absent keys.
  EXPECT_TRUE(list[1]["description"].is_null());
  // A missing and a null creation time both sort last, and nothing decides the order between the
  // two, so they are compared as a set.
  std::set<std::string> last = {list[2]["task_id"].get<std::string>(), list[3]["task_id"].get<std::string>()};
  EXPECT_EQ(last, (std::set<std::string>{"20250314_0930_nothin", "20250314_0930_nullat"}));
  Json defaults = list[2]["task_id"] == "20250314_0930_nullat" ? list[3] : list[2];
  // The row of a state file with no keys at all: the default for each field in one place. The
  // duration is the integer 0 here, not the 0.0 of a recorded task.
  EXPECT_EQ(dump_json(defaults, -1),
            R"({"task_id":"20250314_0930_nothin","description":"","created_at":"","duration":0,)"
            R"("status":"unknown","result_count":0,"config":{}})");

  auto warnings = log_.messages_at(LogLevel::kWarning);
  ASSERT_EQ(warnings.size(), 3u);
  // Sorted by bytes, the digit comes before the Chinese text, and "array0" before "broken", which
  // gives the checks below fixed positions. The 3 counts the folders whose files carry another id:
  // ten000, nine30 and nullat.
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(warnings[0].rfind("3 个任务目录的名称与其 session.json 中的 task_id 不同，以目录名为准: ", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1].rfind("无法加载任务 20250314_0930_array0: ", 0), 0u) << warnings[1];
  EXPECT_EQ(warnings[2].rfind("无法加载任务 20250314_0930_broken: ", 0), 0u) << warnings[2];
}

TEST_F(JobbookTest, ListingOfAnEmptyRootIsEmpty) {
  TaskManager tasks(root(), clock_);
  EXPECT_TRUE(tasks.list_tasks().empty());
  EXPECT_TRUE(log_.messages_at(LogLevel::kWarning).empty());
}

TEST_F(JobbookTest, FullTranscriptionIsRecordedInTheStateFile) {
  struct Case {
    const char* name;
    bool finish;            // final form (key in place) or running form (appended)
    Json record;
    const char* want_status;
  };
  // The state file receives a fixed set of seven keys: the time from the clock, and six taken from
  // the record, null where it lacks them. Others, such as n, stay in full_transcription.json
  // alone, which holds the record as given.
  const Case kCases[] = {
      {"finished task", true,
       Json{{"srt_path", "/x/a.srt"}, {"model_id", "whisper-small"}, {"translated_srt_path", nullptr}, {"n", 2}},
       R"({"completed_at":"2025-03-14T09:30:05","model_id":"whisper-small","distribution":null,"engine":null,)"
       R"("provider":null,"srt_path":"/x/a.srt","translated_srt_path":null})"},
      {"running task without srt", false, Json{{"engine", "sherpa-onnx"}},
       R"({"completed_at":"2025-03-14T09:30:05","model_id":null,"distribution":null,"engine":"sherpa-onnx",)"
       R"("provider":null,"srt_path":null,"translated_srt_path":null})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TaskManager tasks(dir.path(), clock_);
    auto s = tasks.create_task(Json::object());
    if (c.finish) tasks.finish_current_task();
    tasks.save_full_transcription(s->task_id, c.record);
    EXPECT_EQ(read_file(dir.path() / s->task_id / "full_transcription.json"), dump_json(c.record));
    Json state = parse_json(read_file(dir.path() / s->task_id / "session.json"));
    // The final form has 15 keys already, retranscribe_status among them, so its value is
    // replaced. The running form has 13 and gets it appended, which makes 14. Either way it is the
    // last key.
    EXPECT_EQ(state.size(), c.finish ? 15u : 14u);
    EXPECT_EQ((--state.end()).key(), "retranscribe_status");
    EXPECT_EQ(dump_json(state["retranscribe_status"], -1), c.want_status);
    EXPECT_TRUE(log_.contains("已更新 session.json 的 retranscribe_status 字段"));
  }
}

TEST_F(JobbookTest, FullTranscriptionWithoutAStateFileOrWithABrokenOne) {
  TaskManager tasks(root(), clock_);
  fs::create_directories(root() / kId);
  // The folder has no session.json. The transcription is saved all the same, no state file is made
  // up for it, and the single log line shows that this is not treated as a failure.
  tasks.save_full_transcription(kId, Json{{"srt_path", "a.srt"}});
  EXPECT_TRUE(fs::exists(root() / kId / "full_transcription.json"));
  EXPECT_EQ(log_.messages(),
            std::vector<std::string>{"完整转写结果保存至: " + (root() / kId / "full_transcription.json").string()});

  write_file(root() / kId / "session.json", "not json");
  // The transcription is written before the state file is updated, so a broken session.json costs
  // a warning but not the result. The broken file is left for the user as it was.
  tasks.save_full_transcription(kId, Json{{"srt_path", "b.srt"}});
  EXPECT_EQ(log_.messages_at(LogLevel::kWarning).size(), 1u);
  EXPECT_EQ(log_.messages_at(LogLevel::kWarning)[0].rfind("更新 session.json 失败: ", 0), 0u);
  EXPECT_EQ(read_file(root() / kId / "session.json"), "not json");
  EXPECT_THROW(tasks.save_full_transcription(kId, Json::array()), TypeError);
}

TEST_F(JobbookTest, DescriptionKeepsItsPlaceAndNeedsATask) {
  TaskManager tasks(root(), clock_);
  auto s = tasks.create_task(Json::object());
  tasks.finish_current_task();
  tasks.set_task_description(s->task_id, "访谈 \"一\"");
  Json state = session_json(s->task_id);
  // The description is the second key, right after the task id. The unchanged count of 15 shows
  // that its value was replaced where it stood and not appended.
  EXPECT_EQ(std::next(state.begin())->get<std::string>(), "访谈 \"一\"");
  EXPECT_EQ(state.size(), 15u);
  EXPECT_TRUE(log_.contains("已设置任务 " + s->task_id + " 的描述"));
  try {
    tasks.set_task_description("20250314_0930_absent", "x");
    ADD_FAILURE() << "described";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "任务不存在: 20250314_0930_absent");
  }
  // The failed call has not created a folder for the name it was given.
  EXPECT_FALSE(fs::exists(root() / "20250314_0930_absent"));
}

// A task is recording from its creation until its finish has written the final
// state: its raw audio's lock, then (while the finish exports the audio) its
// folder's lock say so to every task root of every process.
TEST_F(JobbookTest, ATaskIsRecordingWhileItsRunHoldsEitherLock) {
  TaskManager tasks(root(), clock_);
  TaskManager other(root(), clock_);
  auto s = tasks.create_task(Json::object());
  const std::string id = s->task_id;
  EXPECT_TRUE(tasks.is_task_recording(id));
  // The second root has no session of its own and can know of the recording only through the lock.
  // flock() belongs to an open file, not to a process, so two opens within one process conflict as
  // two processes would.
  EXPECT_TRUE(other.is_task_recording(id));
  tasks.finish_current_task();
  EXPECT_FALSE(other.is_task_recording(id));
  for (const std::string name : {"", "..", "20250314_0930_absent", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(other.is_task_recording(name));
  }

  // The folder's lock alone, as a finish holds it while it exports.
  const int dir_fd = ::open(task_dir(id).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The task is finished at this point, so nothing but this lock can make it count as recording.
  // With it held, deletion must be refused by an exception and leave the folder's files in place.
  ASSERT_GE(dir_fd, 0);
  ASSERT_EQ(::flock(dir_fd, LOCK_EX), 0);
  EXPECT_TRUE(other.is_task_recording(id));
  try {
    other.delete_task(id);
    ADD_FAILURE() << "deleted";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "任务正在录制，无法删除: " + id);
  }
  EXPECT_TRUE(fs::exists(task_dir(id) / "session.json"));
  ::close(dir_fd);
  // Closing the descriptor released the lock. A lock cannot outlive its holder, so a killed
  // process does not block a task for good.
  EXPECT_FALSE(other.is_task_recording(id));
  EXPECT_TRUE(other.delete_task(id));
}

TEST_F(JobbookTest, DeleteRemovesATaskOnceAndNeverALiveOne) {
  TaskManager tasks(root(), clock_);
  TaskManager other(root(), clock_);
  auto s = tasks.create_task(Json::object());
  s->add_audio_chunk(pcm({1}));
  // A live task is refused with an exception, not with false, so the caller can tell "still
  // recording" from "no such task". The root that owns the session is held to the same rule as the
  // other one.
  EXPECT_THROW(tasks.delete_task(s->task_id), RuntimeError);
  EXPECT_THROW(other.delete_task(s->task_id), RuntimeError);  // another task root sees the lock
  EXPECT_TRUE(fs::exists(task_dir(s->task_id) / "audio_temp.pcm"));

  tasks.finish_current_task();
  EXPECT_TRUE(other.delete_task(s->task_id));
  EXPECT_FALSE(fs::exists(task_dir(s->task_id)));
  EXPECT_TRUE(log_.contains("已删除任务: " + s->task_id));
  // The second deletion finds nothing and returns false.
  EXPECT_FALSE(other.delete_task(s->task_id));

  write_file(root() / "20250314_0930_plain1", "x");
  // The name is valid and something is there, but it is a file and not a folder: this is reported
  // as an error and not as a missing task.
  EXPECT_THROW(tasks.delete_task("20250314_0930_plain1"), FileSystemError);

  // A task directory that is a link names no task: nothing is removed.
  fs::create_directories(dir_.path() / "elsewhere");
  write_file(dir_.path() / "elsewhere" / "keep.txt", "x");
  fs::create_directory_symlink(dir_.path() / "elsewhere", root() / "20250314_0930_linked");
  EXPECT_FALSE(tasks.delete_task("20250314_0930_linked"));
  EXPECT_TRUE(fs::is_symlink(root() / "20250314_0930_linked"));
  EXPECT_TRUE(fs::exists(dir_.path() / "elsewhere" / "keep.txt"));
}


// ---------------------------------------------------------------------------
// Recovering runs that ended without a finish

class JobbookRecoveryTest : public JobbookTest {
 protected:
  // Sets access and modification time to whole seconds, so the expected end times have no
  // fraction. The recovery has no session to ask and takes the end of the run from these times.
  static void set_mtime(const fs::path& path, std::chrono::system_clock::time_point t) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    const struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  // A run that records and then ends without a finish, as a killed process
  // does: its session is gone, its files stay as the run left them.
  std::string abandoned_run(Json config, const std::string& audio) {
    // The task root and the session are local, so both are gone on return and their locks with
    // them; dropping a session does not finish it. The folder is then what the recovery looks for:
    // status "running" and nobody holding it.
    TaskManager live(root(), clock_);
    auto s = live.create_task(std::move(config));
    s->add_audio_chunk(audio);
    s->save_vad_segment(audio);
    s->add_result("hello", "transcription", "en", {.translation = "你好"});
    // One second over the autosave interval, so "world" saves the state with two results, and
    // "late", added at the same moment, is not saved. The shared clock moves on as well, so a
    // second run in the same test starts 31 seconds later.
    clock_.advance(std::chrono::seconds(31));
    s->add_result("world", "transcription", "en");  // autosaved: both results in session.json
    s->add_result("late", "transcription", "en");   // only in script.txt
    return s->task_id;
  }
};

TEST_F(JobbookRecoveryTest, AKilledRunIsFinishedFromWhatItsFolderHolds) {
  const std::string id = abandoned_run(Json{{"keep_audio", true}, {"model_id", "m"}}, pcm({1000, -2000, 0, 500}));
  ASSERT_EQ(session_json(id)["status"], "running");
  // The run stopped when it last wrote its raw audio.
  set_mtime(task_dir(id) / "audio_temp.pcm", kStart + std::chrono::hours(1));
  // Both files are dated before the raw audio. The expected end, 10:30:05, is the audio file's
  // time, one hour after kStart, so the latest of the three counts.
  set_mtime(task_dir(id) / "script.txt", kStart + std::chrono::minutes(30));
  set_mtime(task_dir(id) / "session.json", kStart + std::chrono::minutes(30));

  TaskManager tasks(root(), clock_);
  EXPECT_EQ(tasks.recover_interrupted_tasks(), std::vector<std::string>{id});

  const Json state = session_json(id);
  std::vector<std::string> keys;
  for (const auto& item : state.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "description", "created_at", "ended_at", "duration", "status",
                                            "error", "config", "audio_file", "sample_rate", "chunk_count",
                                            "vad_segment_count", "realtime_results", "result_count",
                                            "retranscribe_status"}));
  EXPECT_EQ(state["status"], jobbook::STATUS_INTERRUPTED);
  EXPECT_EQ(state["error"], jobbook::INTERRUPTED_ERROR);
  EXPECT_EQ(state["audio_file"], "audio.wav");
  // Four samples are 8 bytes. The duration comes from the audio that was recovered, not from the
  // hour between start and end.
  EXPECT_DOUBLE_EQ(state["duration"].get<double>(), 8.0 / 32000);
  EXPECT_EQ(state["ended_at"], "2025-03-14T10:30:05");
  EXPECT_EQ(state["vad_segment_count"], 1);
  // Two results from the last running save, the third from the transcript.
  EXPECT_EQ(state["result_count"], 3);
  // A result rebuilt from the transcript has no stored time, type or language. It gets the time of
  // its index, 2 * 0.1, the type "transcription" and the language of the saved results before it.
  ASSERT_EQ(state["realtime_results"].size(), 3u);
  EXPECT_EQ(state["realtime_results"][1]["text"], "world");
  EXPECT_EQ(state["realtime_results"][2], parse_json(R"({"index": 2, "timestamp": 0.2, "type": "transcription",
                                                       "text": "late", "language": "en"})"));
  EXPECT_EQ(state["config"], (Json{{"keep_audio", true}, {"model_id", "m"}}));
  EXPECT_TRUE(state["retranscribe_status"].is_null());
  EXPECT_FALSE(fs::exists(task_dir(id) / "audio_temp.pcm"));
  // The recovery normalises as a finish does: peak 2000 gives gain 14.5, so 1000 becomes 14500 and
  // 500 becomes 7250. Reading the file back divides by 32768.
  EXPECT_EQ(tasks.load_audio(id), (std::vector<float>{14500.0f / 32768, -29000.0f / 32768, 0.0f, 7250.0f / 32768}));

  const std::string script = script_text(id);
  // The header is rebuilt in its final form with the recovered values. The duration of 0.00025
  // seconds shows as 0.0 with one decimal.
  EXPECT_EQ(script.substr(0, script.find("[1]")),
            "# 任务ID: " + id + "\n# 开始时间: " + state["created_at"].get<std::string>() +
                "\n# 结束时间: " + state["ended_at"].get<std::string>() + "\n# 时长: 0.0秒\n# 结果数: 3\n# 状态: 已中断\n\n");
  EXPECT_NE(script.find("[1]\nhello\n你好\n\n[2]\nworld\n\n[3]\nlate\n\n"), std::string::npos);
  EXPECT_EQ(tasks.list_tasks()[0]["status"], "interrupted");
  EXPECT_TRUE(log_.contains("任务 " + id + " 上次未正常结束，已恢复（状态: interrupted）"));

  // Once finished it is left alone.
  const std::string before = session_text(id);
  // The status is no longer "running", so a second recovery passes the task by, and the file stays
  // the same to the byte.
  EXPECT_TRUE(tasks.recover_interrupted_tasks().empty());
  EXPECT_EQ(session_text(id), before);
}

TEST_F(JobbookRecoveryTest, WhatTheTaskDidNotKeepIsDroppedAndAFailedExportKeepsTheRawAudio) {
  // Audio not kept: no audio.wav, the raw file goes.
  const std::string dropped = abandoned_run(Json{{"keep_audio", false}}, pcm({1, 2}));
  // Audio kept but the WAV file cannot be put in place: the raw audio stays.
  const std::string failing = abandoned_run(Json{{"keep_audio", true}}, pcm({3, 4}));
  // The directory is not empty, so it cannot be replaced by a file or removed as an empty one, and
  // the export is certain to fail.
  fs::create_directories(task_dir(failing) / "audio.wav" / "occupied");

  TaskManager tasks(root(), clock_);
  auto recovered = tasks.recover_interrupted_tasks();
  // Ids end in random characters and the order of a directory scan is not fixed, so both lists are
  // sorted before they are compared.
  std::sort(recovered.begin(), recovered.end());
  std::vector<std::string> want{dropped, failing};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(recovered, want);

  Json state = session_json(dropped);
  EXPECT_EQ(state["status"], "interrupted");
  EXPECT_TRUE(state["audio_file"].is_null());
  EXPECT_FALSE(fs::exists(task_dir(dropped) / "audio.wav"));
  EXPECT_FALSE(fs::exists(task_dir(dropped) / "audio_temp.pcm"));

  state = session_json(failing);
  EXPECT_EQ(state["status"], "error");
  // The reason for the interruption comes first and the export's error is joined to it with "; ",
  // as in a failed finish. The task still counts as recovered: it is in the returned list and has
  // a final state.
  EXPECT_EQ(state["error"].get<std::string>().rfind(std::string(jobbook::INTERRUPTED_ERROR) + "; ", 0), 0u);
  EXPECT_TRUE(state["audio_file"].is_null());
  // No WAV file was made, so the raw audio has to stay as the one copy of the recording.
  EXPECT_EQ(read_file(task_dir(failing) / "audio_temp.pcm"), pcm({3, 4}));
}

TEST_F(JobbookRecoveryTest, ALiveSessionIsNeverTouched) {
  TaskManager live(root(), clock_);
  auto s = live.create_task(Json{{"keep_audio", true}});
  s->add_audio_chunk(pcm({7, 8}));
  const std::string before = session_text(s->task_id);

  TaskManager other(root(), clock_);
  // The state file says "running" in this case too, just as after a kill. The lock held by the
  // session is what keeps the recovery away, also when it is started from the root that owns the
  // session.
  EXPECT_TRUE(other.recover_interrupted_tasks().empty());
  EXPECT_TRUE(live.recover_interrupted_tasks().empty());
  EXPECT_EQ(session_text(s->task_id), before);
  EXPECT_TRUE(fs::exists(task_dir(s->task_id) / "audio_temp.pcm"));

  // The session goes on after both recovery attempts: it still accepts audio and finishes
  // normally.
  s->add_audio_chunk(pcm({9}));
  EXPECT_EQ(live.finish_current_task()->at("status"), "completed");
}

TEST_F(JobbookRecoveryTest, ASessionWhoseFinishIsUnderWayIsStillLive) {
  TaskManager live(root(), clock_);
  auto s = live.create_task(Json{{"keep_audio", true}});
  s->add_audio_chunk(pcm({7, 8}));
  // The export closes the temporary audio (and its lock) before the final
  // state is written.
  s->save_audio_wav();
  // The raw audio's lock is gone by now while session.json still says "running", which on its own
  // would look like a killed run. The session's lock on its folder covers this gap; without it the
  // other root would recover a task that is being finished.
  EXPECT_FALSE(s->is_recording());
  TaskManager other(root(), clock_);
  EXPECT_TRUE(other.recover_interrupted_tasks().empty());
  EXPECT_EQ(session_json(s->task_id)["status"], "running");

  // The finish also works after the audio was already exported by a separate call.
  EXPECT_EQ(live.finish_current_task()->at("status"), "completed");
  EXPECT_TRUE(other.recover_interrupted_tasks().empty());
  EXPECT_EQ(session_json(s->task_id)["status"], "completed");
}

TEST_F(JobbookRecoveryTest, ResultsOnlyInTheTranscriptAreTakenBackWhole) {
  struct Case {
    const char* name;
    std::string saved;       // realtime_results of the last running save
    std::string entries;     // what follows the running header in script.txt
    std::string want;        // realtime_results after the recovery
  };
  const std::string header = "# 任务ID: x\n# 开始时间: t\n# 状态: 运行中...\n\n";
  // Entry n becomes index n - 1 with the time (n - 1) * 0.1. An entry of two lines is read as text
  // and translation; one of three lines cannot be split for certain and stays text as a whole. An
  // entry counts once its blank line is there, so "[2]\ncut" is dropped. The language is that of
  // the saved results, or the configured source_lang "fr" when none was saved.
  const std::vector<Case> cases = {
      {"none saved", "[]", "[1]\nhello\n你好\n\n[2]\n\n\n[3]\nline one\nline two\nline three\n\n",
       R"([{"index": 0, "timestamp": 0.0, "type": "transcription", "text": "hello", "language": "fr", "translation": "你好"},
           {"index": 1, "timestamp": 0.1, "type": "transcription", "text": "", "language": "fr"},
           {"index": 2, "timestamp": 0.2, "type": "transcription", "text": "line one\nline two\nline three", "language": "fr"}])"},
      {"a cut last entry is left out", "[]", "[1]\nhello\n\n[2]\ncut",
       R"([{"index": 0, "timestamp": 0.0, "type": "transcription", "text": "hello", "language": "fr"}])"},
      {"all saved", R"([{"index": 0, "text": "a", "language": "en"}])", "[1]\na\n\n",
       R"([{"index": 0, "text": "a", "language": "en"}])"},
      {"a text that looks like a number line", R"([{"index": 0, "text": "a", "language": "en"}])",
       "[1]\na\n\n[2]\n[3]\n\n",
       R"([{"index": 0, "text": "a", "language": "en"},
           {"index": 1, "timestamp": 0.1, "type": "transcription", "text": "[3]", "language": "en"}])"},
      {"no transcript entries", "[]", "", "[]"},
  };
  TaskManager tasks(root(), clock_);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = "t" + std::to_string(i);
    fs::create_directories(task_dir(id));
    // The state file has no task_id and the folder no raw audio: the recovery needs neither.
    // Folders of earlier cases stay in the root, but are no longer "running", so the returned list
    // holds just the new one.
    write_file(task_dir(id) / "session.json", R"({"status": "running", "config": {"source_lang": "fr"}, "realtime_results": )" +
                                                  c.saved + "}");
    write_file(task_dir(id) / "script.txt", header + c.entries);
    ASSERT_EQ(tasks.recover_interrupted_tasks(), std::vector<std::string>{id});
    const Json state = session_json(id);
    EXPECT_EQ(state["realtime_results"], parse_json(c.want));
    EXPECT_EQ(state["result_count"], state["realtime_results"].size());
  }
}

TEST_F(JobbookRecoveryTest, StateFilesOfAnyLayoutAreJudgedByTheirStatus) {
  // Written by hand or by another writer: compact, status late, a description
  // that quotes a status, a nested status.
  const std::vector<std::pair<std::string, bool>> states = {
      {R"({"status":"running"})", true},
      {R"({"config": {"status": "completed"}, "status": "running"})", true},
      {R"({"description": "\"status\": \"completed\"", "status": "running"})", true},
      {R"({"status": "completed", "config": {"status": "running"}})", false},
      {R"({"status": "runningish"})", false},
      {"{\n  \"config\": {\n    \"status\": \"completed\"\n  },\n  \"status\": \"running\"\n}", true},
      {"{\n  \"status\": \"completed\",\n  \"config\": {\n    \"status\": \"running\"\n  }\n}", false},
  };
  TaskManager tasks(root(), clock_);
  for (size_t i = 0; i < states.size(); ++i) {
    SCOPED_TRACE(states[i].first);
    const std::string id = "hand-" + std::to_string(i);
    fs::create_directories(task_dir(id));
    write_file(task_dir(id) / "session.json", states[i].first);
    // Only the status at the top level decides, and it has to be exactly "running": neither a
    // nested status, nor one quoted inside a string, nor a value that merely begins with the word
    // counts. Folders of earlier rounds are already recovered or were not running, so the count
    // concerns the new one.
    EXPECT_EQ(tasks.recover_interrupted_tasks().size(), states[i].second ? 1u : 0u);
    EXPECT_EQ(session_json(id)["status"] == "interrupted", states[i].second);
  }
}

TEST_F(JobbookRecoveryTest, ARunKilledInsideItsFinishKeepsTheWavFileItHadWritten) {
  const std::string id = abandoned_run(Json{{"keep_audio", true}}, pcm({100, 200}));
  // The export had completed and the raw file was removed, but the final
  // state never reached the disk.
  {
    TaskManager other(root(), clock_);
    fs::remove(task_dir(id) / "audio_temp.pcm");
  }
  // Three samples behind a header of zero bytes. The expected duration of 6 / 32000 seconds thus
  // comes from the size of the file after its first 44 bytes, not from the header's fields. With
  // the raw file gone, this WAV file is the recording and must be kept.
  write_file(task_dir(id) / "audio.wav", std::string(44, '\0') + pcm({1, 2, 3}));
  // File times coarser than the clock never put the end before the start.
  set_mtime(task_dir(id) / "script.txt", kStart - std::chrono::seconds(1));
  set_mtime(task_dir(id) / "session.json", kStart - std::chrono::seconds(1));
  TaskManager tasks(root(), clock_);
  EXPECT_EQ(tasks.recover_interrupted_tasks(), std::vector<std::string>{id});
  const Json state = session_json(id);
  EXPECT_EQ(state["status"], "interrupted");
  EXPECT_EQ(state["audio_file"], "audio.wav");
  EXPECT_DOUBLE_EQ(state["duration"].get<double>(), 6.0 / 32000);
  // The files are dated one second before the creation time, and the end is raised to the creation
  // time instead of giving a task that ends before it starts.
  EXPECT_EQ(state["ended_at"], state["created_at"]);
}

TEST_F(JobbookRecoveryTest, TheChunkCountCoversTheRecoveredAudio) {
  std::string id;
  {
    TaskManager live(root(), clock_);
    auto s = live.create_task(Json{{"keep_audio", true}});
    id = s->task_id;
    // One second of audio after the last running save, which counted none.
    for (int i = 0; i < 31; ++i) s->add_audio_chunk(std::string(1024, '\x01'));
    // 31 chunks of 1024 bytes and one of 256 make 32000 bytes, exactly one second. No result was
    // added, so no running save took place and the file still says 0 chunks.
    s->add_audio_chunk(std::string(256, '\x01'));
  }
  ASSERT_EQ(session_json(id)["chunk_count"], 0);
  TaskManager tasks(root(), clock_);
  EXPECT_EQ(tasks.recover_interrupted_tasks(), std::vector<std::string>{id});
  EXPECT_DOUBLE_EQ(session_json(id)["duration"].get<double>(), 1.0);
  // 32000 / 1024 is 31.25, and the part of a chunk counts as one: 32.
  EXPECT_EQ(session_json(id)["chunk_count"], 32);
}

// A state file the readers take whose recovered form they would not: the
// recovered record holding more values than a reader takes, or a compact file
// whose indented form is longer than the byte limit. The recovery leaves the
// file as it is and says so; the task still lists and loads.
// The values of a document as its reader counts them: every scalar, array
// and object, each member's value included.
size_t values_in(const Json& value) {
  // The value itself counts as one, and then its members are added: {"a": [0, 0]} gives 4, for the
  // object, the array and the two numbers. Keys are not counted.
  size_t n = 1;
  if (value.is_structured()) {
    for (const auto& item : value) n += values_in(item);
  }
  return n;
}

// A killed run whose state file was written at, or a few values under, the
// reader's value limit: the recovered record, with the keys of the final form
// and the results only the transcript held, would be more than any reader
// takes. It is recovered at the first start all the same, its audio kept,
// and never looked at again.
TEST_F(JobbookRecoveryTest, AKilledRunAtTheValueLimitIsRecoveredAtTheFirstStart) {
  // The readers' limit made small: the same rules at a size quick to build.
  const JsonLimits limits{.max_values = 20'000};
  struct Case {
    const char* name;
    size_t values;
    bool compact;
    std::vector<std::string> keys;  // of the recovered record
  };
  const std::vector<std::string> final_keys = {"task_id", "description", "created_at", "ended_at", "duration",
                                               "status", "error", "config", "audio_file", "sample_rate",
                                               "chunk_count", "vad_segment_count", "realtime_results",
                                               "result_count", "retranscribe_status"};
  const std::vector<std::string> running_keys = {"task_id", "description", "created_at", "ended_at", "duration",
                                                 "status", "config", "audio_file", "sample_rate", "chunk_count",
                                                 "vad_segment_count", "realtime_results", "result_count"};
  // The two extra keys of the final form, "error" and "retranscribe_status", cost one value each.
  // Three free values hold them and leave one, too few for another result, which takes 6: the
  // object and its five fields. With no room at all the 13 running keys stay and scalar values are
  // exchanged one for one, which does not change the count.
  const Case cases[] = {
      // Room for the final form's two keys, none for the transcript's result.
      {"three values under the limit", limits.max_values - 3, false, final_keys},
      // No room at all: the record as it was read, its values changed.
      {"at the limit", limits.max_values, false, running_keys},
      {"at the limit, written on one line", limits.max_values, true, running_keys},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = abandoned_run(Json{{"keep_audio", true}}, pcm({1000, -2000, 0, 500}));
    Json state = session_json(id);
    ASSERT_EQ(state["status"], "running");
    // The empty array is put in first so that its own value is included in the count below. Each
    // zero then adds exactly one, which brings the document to the wanted number of values.
    state["config"]["pad"] = Json::array();
    const size_t pad = c.values - values_in(state);
    state["config"]["pad"] = Json(std::vector<int>(pad, 0));
    ASSERT_EQ(values_in(state), c.values);
    // The file is written compact or indented. Both forms hold the same values, so the limit must
    // act the same way on either.
    write_file(task_dir(id) / "session.json", dump_json(state, c.compact ? -1 : 2));

    TaskManager tasks(root(), clock_, nullptr, limits);
    EXPECT_EQ(tasks.recover_interrupted_tasks(), std::vector<std::string>{id});
    const std::string recovered_text = session_text(id);
    const Json recovered = parse_json(recovered_text);
    std::vector<std::string> keys;
    for (const auto& item : recovered.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(recovered["status"], jobbook::STATUS_INTERRUPTED);
    EXPECT_EQ(recovered["audio_file"], "audio.wav");
    EXPECT_TRUE(recovered["ended_at"].is_string());
    EXPECT_EQ(recovered["config"]["pad"].size(), pad);
    // The saved results; the third stays in the transcript, which is final.
    EXPECT_EQ(recovered["result_count"], 2);
    EXPECT_EQ(recovered["realtime_results"].size(), 2u);
    EXPECT_NE(script_text(id).find("\n[3]\nlate\n"), std::string::npos);
    EXPECT_NE(script_text(id).find("# 结果数: 2\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(task_dir(id) / "audio_temp.pcm"));
    EXPECT_EQ(tasks.load_audio(id).size(), 4u);
    EXPECT_FALSE(log_.contains("无法再被读取"));
    // Final: the next start passes it by, the table shows it as recovered.
    TaskManager next(root(), clock_, nullptr, limits);
    // The record has to be readable under the same small limits as before. If it were not, the
    // next start could not tell that the task is final.
    EXPECT_TRUE(next.recover_interrupted_tasks().empty());
    EXPECT_TRUE(session_text(id) == recovered_text);
    for (const auto& t : next.list_tasks()) {
      if (t["task_id"] == id) {
        EXPECT_EQ(t["status"], jobbook::STATUS_INTERRUPTED);
      }
    }
    // The folder is removed so that the next case starts with a root holding just its own task.
    fs::remove_all(task_dir(id));
  }
}

// A hand-written state file on one line whose record, once written in the
// program's own layout, would be longer than any reader takes: the task keeps
// the file it has and its raw audio, so nothing is lost.
TEST_F(JobbookRecoveryTest, ARecoveryThatWouldNotReadBackKeepsTheStateFile) {
  auto zeros = [](size_t count) {
    std::string text = "[0";
    for (size_t i = 1; i < count; ++i) text += ",0";
    return text + "]";
  };
  const std::string head = R"({"status":"running","config":{"keep_audio":true,"pad":)";
  // 600,000 zeros 60 levels down: 1.2 MB compact, some 77 MB indented.
  std::string deep = zeros(600'000);
  // Each level adds two spaces to every line below it. The zeros end up 63 levels down: two for
  // the objects and 61 for the arrays. A line is then 126 spaces, a digit, a comma and a line end,
  // 129 bytes, and 600,000 of them make about 77 MB.
  for (int i = 0; i < 60; ++i) deep = "[" + deep + "]";
  const std::string state = head + deep + "}}";
  const std::string id = "big";
  const std::string audio = pcm({1000, -2000, 0, 500});
  fs::create_directories(task_dir(id));
  write_file(task_dir(id) / "session.json", state);
  write_file(task_dir(id) / "script.txt", "# 任务ID: big\n# 开始时间: t\n# 状态: 运行中...\n\n[1]\nhello\n\n");
  write_file(task_dir(id) / "audio_temp.pcm", audio);
  TaskManager tasks(root(), clock_);
  // The task is not in the returned list because its state was not changed. It stays "running" and
  // would be looked at again at the next start.
  EXPECT_TRUE(tasks.recover_interrupted_tasks().empty());
  // Compared with == inside EXPECT_TRUE, so a mismatch does not print both texts of more than a
  // megabyte.
  EXPECT_TRUE(session_text(id) == state);
  EXPECT_TRUE(log_.contains("任务 big 的恢复结果无法再被读取，已保留原 session.json: JSON 文件超出读取上限，未写入: "));
  // The raw audio stays until a record names what became of it.
  ASSERT_TRUE(fs::exists(task_dir(id) / "audio_temp.pcm"));
  EXPECT_EQ(read_file(task_dir(id) / "audio_temp.pcm"), audio);
  const std::vector<TaskSummary> listed = tasks.list_tasks();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "running");
  // The outermost of the nested arrays has one element, the next array. Reaching it shows that the
  // whole compact file still loads.
  EXPECT_EQ(tasks.load_task(id)["config"]["pad"].size(), 1u);
}

// CPU seconds this thread has used: what the program costs, whatever else
// the machine runs.
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Every start looks at every task for runs that were killed. A finished
// task's state file is read up to its status, in whatever layout it is, not
// read and built whole: a long task's file is megabytes.
TEST_F(JobbookRecoveryTest, AStartReadsAStateFileOnlyUpToItsStatusInAnyLayout) {
  Json state = parse_json(R"({"task_id":"long","description":"","created_at":"2025-03-14T09:30:05",
                              "ended_at":"2025-03-14T10:30:05","duration":3600.0,"status":"completed"})");
  Json results = Json::array();
  // The status stands before the results in the text, as in the program's own layout, so a reader
  // that stops at it skips nearly the whole file.
  for (int i = 0; i < 150'000; ++i) {
    results.push_back(Json{{"index", i}, {"timestamp", i * 2.0}, {"type", "transcription"},
                           {"text", "Sentence " + std::to_string(i)}, {"language", "en"}, {"translation", "句子"}});
  }
  state["realtime_results"] = std::move(results);
  state["result_count"] = 150'000;
  const std::string id = "long";
  fs::create_directories(task_dir(id));
  const fs::path file = task_dir(id) / "session.json";
  // Compact, the program's own two spaces, and a foreign four: finding the status must not depend
  // on line breaks or a fixed indentation.
  for (const int indent : {-1, 2, 4}) {
    SCOPED_TRACE(indent);
    const std::string text = dump_json(state, indent);
    write_file(file, text);
    double t0 = thread_cpu_seconds();
    // A full read of the same file serves as the yardstick. Comparing costs on the same machine,
    // in CPU time of this thread, needs no fixed number of seconds that a slow or busy machine
    // would miss.
    const Json whole = read_json_file(file);
    const double whole_cost = thread_cpu_seconds() - t0;
    ASSERT_EQ(whole["status"], "completed");

    TaskManager tasks(root(), clock_);
    t0 = thread_cpu_seconds();
    EXPECT_TRUE(tasks.recover_interrupted_tasks().empty());
    const double scan_cost = thread_cpu_seconds() - t0;
    // A scan that parsed the whole file would cost about as much as the full read, far above a
    // twentieth of it.
    EXPECT_LT(scan_cost, whole_cost / 20) << "scan " << scan_cost << " s, whole read " << whole_cost << " s";
    EXPECT_TRUE(read_file(file) == text);
  }
}

// ---------------------------------------------------------------------------
// A run past what the readers of its state file take

// The number of entries "[n]" in a transcript.
size_t entries_in(const std::string& script) {
  // Counts upwards from 1 and stops at the first number that is missing, so a gap hides the
  // entries after it. The line end before the bracket is part of the search, so a mark inside a
  // line of text does not count.
  size_t n = 0;
  while (script.find("\n[" + std::to_string(n + 1) + "]\n") != std::string::npos) ++n;
  return n;
}

// A live run whose results outgrow what the reader of session.json takes
// (some 400,000 results at the program's limits; here limits of two results,
// by values and by bytes): the running save refused once is not tried again
// at every later result, and the finish writes the record with the results
// that fit, as the recovery of a killed run does, and says so; the others
// stay in script.txt. The raw audio goes once that record is on disk.
TEST_F(JobbookTest, ARunPastTheReadersLimitsIsFinishedWithTheResultsThatFit) {
  constexpr int kFit = 2;
  constexpr int kResults = 7;
  const std::string audio = pcm({1000, -2000, 0, 500});
  // Each result 31 s after the one before, so each would make a running save.
  auto record_results = [&](TaskSession& s, FakeClock& clock, int count) {
    s.add_audio_chunk(audio);
    for (int i = 1; i <= count; ++i) {
      clock.advance_seconds(31);
      // A running save that is refused must not come out of add_result: the result is already in
      // the transcript and the recording has to go on.
      EXPECT_NO_THROW(s.add_result("第" + std::to_string(i) + "句 " + std::string(100, 'x'), "transcription", "zh",
                                   {.translation = "sentence " + std::to_string(i)}))
          << i;
    }
  };
  // The final state file of the same run with only the results that fit:
  // the limits are set to it exactly.
  auto fitting = [&](bool keep_audio) {
    // Runs the same recording with two results and default limits in a directory of its own. Its
    // length in bytes also holds for the longer run cut to two results, because the times and
    // counts that differ have the same number of digits.
    TempDir probe;
    FakeClock clock{kStart};
    TaskSession s(kId, Json{{"keep_audio", keep_audio}}, probe.path(), clock);
    record_results(s, clock, kFit);
    s.finish();
    return read_file(probe.path() / kId / "session.json");
  };
  struct Case {
    const char* name;
    bool by_values;
    bool keep_audio;
  };
  const Case cases[] = {
      {"by values", true, false},
      {"by values, audio kept", true, true},
      {"by bytes", false, false},
      {"by bytes, audio kept", false, true},
  };
  const std::vector<std::string> final_keys = {"task_id", "description", "created_at", "ended_at", "duration",
                                               "status", "error", "config", "audio_file", "sample_rate",
                                               "chunk_count", "vad_segment_count", "realtime_results",
                                               "result_count", "retranscribe_status"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    fs::remove_all(root());
    const std::string fit = fitting(c.keep_audio);
    JsonLimits limits;
    if (c.by_values) {
      // The final form with two results just fits. The running form has two values fewer, while a
      // third result takes 7 (the object and six fields, translation included), so the third save
      // is the first to be refused.
      limits.max_values = values_in(parse_json(fit));
    } else {
      limits.max_bytes = fit.size();
    }
    // The probe run inside fitting() logs too. Its lines have to go before refusals are counted.
    log_.clear();
    FakeClock clock{kStart};
    auto s = std::make_unique<TaskSession>(kId, Json{{"keep_audio", c.keep_audio}}, root(), clock, limits);
    record_results(*s, clock, kResults);
    // Refused once, said once; session.json keeps the last save that fit.
    size_t refusals = 0;
    for (const auto& m : log_.messages()) refusals += m.find("的运行状态已超出 session.json 的读取上限") != std::string::npos;
    EXPECT_EQ(refusals, 1u);
    EXPECT_EQ(session_json()["status"], "running");
    // Results 1 and 2 were saved when they were added, 31 seconds apart; from the third on the
    // file keeps this last state that fitted. The transcript has all seven.
    EXPECT_EQ(session_json()["result_count"], kFit);
    EXPECT_EQ(entries_in(script_text()), static_cast<size_t>(kResults));

    const Json record = s->finish();
    EXPECT_EQ(record["status"], "completed");
    EXPECT_EQ(record["result_count"], kFit);
    ASSERT_EQ(record["realtime_results"].size(), static_cast<size_t>(kFit));
    EXPECT_EQ(record["realtime_results"][kFit - 1]["text"], "第2句 " + std::string(100, 'x'));
    // What the finish returns is what is on disk.
    EXPECT_TRUE(session_text() == dump_json(record));
    std::vector<std::string> keys;
    for (const auto& item : record.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, final_keys);
    const std::optional<FinalSave> saved = s->final_save();
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(saved->written);
    // final_save() tells the two numbers apart: seven results were recorded and two are in the
    // record. The difference is the 5 in the log line below.
    EXPECT_EQ(saved->result_count, static_cast<size_t>(kResults));
    EXPECT_EQ(saved->saved_results, static_cast<size_t>(kFit));
    // Leaving results out of the record does not count as a failed save, since what was written is
    // complete in itself and the others are in the transcript.
    EXPECT_FALSE(s->last_save_error().has_value());
    EXPECT_TRUE(log_.contains("任务 " + std::string(kId) + " 的结果超出 session.json 的读取上限，其中 5 条只保存在 script.txt 中"));
    EXPECT_FALSE(log_.contains("保存最终 session 失败"));
    // The transcript is final and keeps every entry.
    EXPECT_NE(script_text().find("# 结果数: 2\n"), std::string::npos);
    EXPECT_EQ(entries_in(script_text()), static_cast<size_t>(kResults));
    EXPECT_FALSE(fs::exists(task_dir() / "audio_temp.pcm"));
    EXPECT_EQ(fs::exists(task_dir() / "audio.wav"), c.keep_audio);
    EXPECT_EQ(record["audio_file"], c.keep_audio ? Json("audio.wav") : Json(nullptr));
    // Ends the session and with it its locks, so the checks below see the task as a later start of
    // the program would.
    s.reset();
    // Finished: the next start passes it by, the listing shows what it holds.
    TaskManager next(root(), clock);
    EXPECT_TRUE(next.recover_interrupted_tasks().empty());
    const std::vector<TaskSummary> listed = next.list_tasks();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["status"], "completed");
    EXPECT_EQ(listed[0]["result_count"], kFit);
  }
}

// A refused running save costs the building and counting of the whole state
// (0.9 s per result in the field, at millions of values); once refused, the
// results that follow cost no more than their transcript entries.
TEST_F(JobbookTest, AfterARefusedRunningSaveAResultCostsNoRewrite) {
  constexpr size_t kValues = 150'000;
  const JsonLimits limits{.max_values = kValues};
  Json config = Json{{"keep_audio", false}, {"pad", Json::array()}};
  { TaskSession probe(kId, config, dir_.path() / "probe", clock_, limits); }
  // Room in the running form for one result of 6 values, not for two.
  const size_t running_values = values_in(parse_json(read_file(dir_.path() / "probe" / kId / "session.json")));
  // Leaves exactly ten values free in the running form. The first result takes 6, and the 4 that
  // remain are too few for the second. They are enough for the two extra keys of the final form,
  // so the finish can still write the record with one result.
  config["pad"] = Json(std::vector<int>(kValues - running_values - 10, 0));
  TaskSession s(kId, config, root(), clock_, limits);
  // The lambda is mutable because n counts on from call to call. Each call moves the clock past
  // the interval, so a save would be due at every result.
  auto next_result = [&, n = 0]() mutable {
    clock_.advance_seconds(31);
    ++n;
    s.add_result("sentence " + std::to_string(n), "transcription", "en");
  };
  next_result();
  ASSERT_EQ(session_json()["result_count"], 1);
  double t0 = thread_cpu_seconds();
  next_result();  // refused
  const double refused_cost = thread_cpu_seconds() - t0;
  ASSERT_TRUE(log_.contains("的运行状态已超出 session.json 的读取上限"));
  t0 = thread_cpu_seconds();
  // Twenty results together have to cost less than a quarter of the one refused save. If each
  // tried the save again, they would cost about twenty times as much as it.
  for (int i = 0; i < 20; ++i) next_result();
  const double later_cost = thread_cpu_seconds() - t0;
  EXPECT_LT(later_cost, refused_cost / 4) << "20 later results " << later_cost << " s, the refused save " << refused_cost
                                          << " s";
  // One saved, one refused and twenty later results: the transcript has 22 entries, whatever
  // became of the saves.
  EXPECT_EQ(entries_in(script_text()), 22u);
  const Json record = s.finish();
  EXPECT_EQ(record["result_count"], 1);
  EXPECT_EQ(session_json()["status"], "completed");
  EXPECT_EQ(session_json()["config"]["pad"].size(), config["pad"].size());
}

// A final state that cannot be written leaves the raw audio in place, with
// the running state file, for the recovery at the next start.
TEST_F(JobbookTest, TheRawAudioStaysUntilTheFinalRecordIsOnDisk) {
  for (const bool keep_audio : {false, true}) {
    SCOPED_TRACE(keep_audio);
    fs::remove_all(root());
    const std::string audio = pcm({1000, -2000, 0, 500});
    auto s = session(Json{{"keep_audio", keep_audio}});
    s->add_audio_chunk(audio);
    s->add_result("one", "transcription", "en");
    // Replacing the file by a directory makes the final write fail. With keep_audio set, the
    // export itself succeeds by then, and the raw file still has to stay, because no record on
    // disk names the WAV file yet.
    fs::remove(task_dir() / "session.json");
    fs::create_directory(task_dir() / "session.json");
    const Json record = s->finish();
    EXPECT_EQ(record["result_count"], 1);
    ASSERT_TRUE(s->final_save().has_value());
    EXPECT_FALSE(s->final_save()->written);
    EXPECT_TRUE(s->last_save_error().has_value());
    ASSERT_TRUE(fs::exists(task_dir() / "audio_temp.pcm"));
    EXPECT_EQ(read_file(task_dir() / "audio_temp.pcm"), audio);
  }
}

// A process that has ended: its number names no live writer.
pid_t dead_pid() {
  // wait() collects the ended process, after which its number belongs to no process, not even a
  // zombie. The number is still available from the object.
  SpawnOptions opts;
  opts.argv = {"true"};
  opts.search_path = true;
  opts.stdin_mode = ChildStream::kNull;
  auto child = ChildProcess::spawn(std::move(opts));
  child->wait();
  return child->pid();
}

TEST_F(JobbookTest, TheFinishRemovesWhatDeadWritersLeftAndNothingOfALiveOne) {
  auto s = session(Json{{"keep_audio", true}});
  s->add_audio_chunk(pcm({100, -100}));
  const std::string dead = std::to_string(dead_pid());
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  // A temporary is named by a dot, the file it is for, a process number, a counter and ".tmp". The
  // rows vary one part at a time: an unknown file, a counter that is no number and a missing
  // leading dot all leave the file alone, even with a dead process's number.
  const std::vector<Case> cases = {
      {".session.json." + dead + ".0.tmp", true},
      {".audio.wav." + dead + ".3.tmp", true},
      {".script.txt." + dead + ".12.tmp", true},
      {".full_transcription.json." + dead + ".1.tmp", true},
      {".script.txt." + self + ".5.tmp", true},           // unheld, whatever number it carries
      {".session.json." + dead + ".9.tmp", false},        // held locked: a live writer
      {".notes.txt." + dead + ".0.tmp", false},           // no file of the task's
      {".session.json." + dead + ".x.tmp", false},        // no temporary's name
      {"session.json." + dead + ".0.tmp", false},
  };
  for (const auto& c : cases) write_file(task_dir() / c.name, "partial");
  // The index picks the ".9.tmp" row, so it must be changed along with the table. The lock is held
  // until after the finish; a lock released earlier would turn this file into a leftover like the
  // others.
  const int held = ::open((task_dir() / cases[5].name).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  s->finish("stopped");
  ::close(held);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(task_dir() / c.name), !c.removed);
  }
  // The finish's own rewrites cleared their files' leftovers as they wrote;
  // the debris pass took the one of a file it does not write.
  EXPECT_TRUE(log_.contains("中被中断的写入留下的 1 个临时文件 (7 字节)"));
  EXPECT_EQ(session_json()["audio_file"], "audio.wav");
}

// A finished task's folder is written again by a new description and by a
// recorded re-transcription: each first clears what killed writers left there
// (a number in a name that a live process now has, here init's, does not keep
// it), and keeps what a live writer holds.
TEST_F(JobbookTest, AFinishedTaskIsClearedOfDeadTemporariesWhenNextWritten) {
  // The task root is declared before the operations below, whose lambdas hold a reference to it.
  TaskManager tasks(root(), clock_);
  struct Op {
    const char* name;
    std::function<void(const std::string&)> run;
  };
  const Op ops[] = {
      {"description", [&](const std::string& id) { tasks.set_task_description(id, "说明"); }},
      {"full transcription", [&](const std::string& id) { tasks.save_full_transcription(id, Json{{"srt_path", "x"}}); }},
  };
  // Process 1 is alive on a running system, so a check of the number alone would spare these
  // files. The names cover the state, the transcript, both subtitle files, the re-transcription
  // record and the audio, most of which the two operations do not write themselves.
  const std::vector<std::string> dead = {".session.json.1.0.tmp",       ".script.txt.1.1.tmp",
                                         ".transcription.srt.1.2.tmp",  ".translation.srt.1.3.tmp",
                                         ".full_transcription.json.1.4.tmp", ".audio.wav.1.5.tmp"};
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    auto s = tasks.create_task(Json::object());
    tasks.finish_current_task("interrupted");
    const fs::path dir = task_dir(s->task_id);
    for (const auto& name : dead) write_file(dir / name, "partial");
    write_file(dir / ".script.txt.1.6.tmp", "live");
    const int held = ::open((dir / ".script.txt.1.6.tmp").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // The finish above may have logged a clean-up of its own; what is checked below must come from
    // the operation.
    log_.clear();
    op.run(s->task_id);
    ::close(held);
    for (const auto& name : dead) EXPECT_FALSE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::exists(dir / ".script.txt.1.6.tmp"));
    // Six files of 7 bytes each, "partial", make 42. The locked file is neither removed nor
    // included in the count.
    EXPECT_TRUE(log_.contains("中被中断的写入留下的 6 个临时文件 (42 字节)"));
  }
}

}  // namespace
}  // namespace sonara

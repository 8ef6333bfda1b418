#include "sonara_gui/core/jobledger.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "common/errors.h"
#include "common/logcore.h"
#include "sonara_engine/jobbook.h"
#include "sonara_gui/utils/log.h"
#include "support/testutil.h"

namespace sonara::gui {
namespace {

namespace fs = std::filesystem;
using sonara::testing::TempDir;
using sonara::testing::write_file;

// A wall time whose local text is fixed by the test's TZ-independent offsets.
std::chrono::system_clock::time_point at_seconds(long long s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s));
}

class JobLedgerTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  FakeClock clock_{at_seconds(1741435200)};
  fs::path out_ = tmp_ / "output";
  fs::path db_ = tmp_ / "rt" / "tasks.db";

  std::unique_ptr<TaskIndexStore> make_store() {
    return std::make_unique<TaskIndexStore>(TaskIndexOptions{db_, out_, &clock_});
  }
  // A task folder with the given session.json content.
  void put_session(const std::string& dir, const std::string& text) {
    fs::create_directories(out_ / dir);
    write_file(out_ / dir / "session.json", text);
  }
  long long count_rows() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(db_.string().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM tasks", -1, &st, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    long long n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }
  Json task(const std::string& id, const std::string& created, const std::string& source,
            const std::string& description = "") {
    return Json{{"task_id", id},       {"description", description},
                {"created_at", created}, {"status", "completed"},
                {"config", {{"audio_source", source}, {"model_id", "whisper-tiny"}, {"keep_audio", true}}}};
  }
};

TEST_F(JobLedgerTest, RebuildIndexesRealTaskFoldersAndDropsWhatIsGone) {
  TaskManager tm(out_, clock_);
  auto session = tm.create_task(Json{{"audio_source", "microphone"}, {"keep_audio", true}, {"model_id", "m"}});
  session->add_audio_chunk(std::string(3200, '\x10'));
  session->add_result("hello world", "transcription", "en");
  std::string real_id = session->task_id;
  tm.finish_current_task();

  put_session("20250101_1200_noidxx", R"({"created_at": "2025-01-01T12:00:00", "status": ""})");
  put_session("broken", "{not json");
  put_session("listtop", "[1, 2]");
  fs::create_directories(out_ / "empty_dir");
  write_file(out_ / "plain.txt", "x");

  auto store = make_store();
  LogCapture cap(logger());
  store->ensure_initialized();
  EXPECT_EQ(count_rows(), 2);
  EXPECT_TRUE(cap.contains("重建任务索引时跳过任务 broken: "));
  EXPECT_TRUE(cap.contains("重建任务索引时跳过任务 listtop: "));
  EXPECT_TRUE(cap.contains("任务索引重建完成，共索引 2 个任务"));

  Json page = store->query_tasks("all", "", "", 1, 0);
  ASSERT_EQ(page["total"], 2);
  // The folder without its own id is indexed under the folder's name.
  bool found_fallback = false;
  for (const auto& item : page["items"]) {
    if (item["taskId"] == "20250101_1200_noidxx") {
      found_fallback = true;
      EXPECT_EQ(item["status"], "unknown");
    } else {
      EXPECT_EQ(item["taskId"], real_id);
      EXPECT_EQ(item["resultCount"], 1);
      EXPECT_EQ(item["hasAudio"], true);
      EXPECT_EQ(item["keepAudio"], true);
      EXPECT_EQ(item["audioSource"], "microphone");
    }
  }
  EXPECT_TRUE(found_fallback);

  // The folders are the truth: a vanished folder loses its row on the next rebuild.
  ASSERT_TRUE(tm.delete_task(real_id));
  store->rebuild();
  EXPECT_EQ(count_rows(), 1);
  EXPECT_FALSE(store->refresh_task_from_disk(real_id));
  fs::remove_all(out_ / "20250101_1200_noidxx");
  store->rebuild();
  EXPECT_EQ(count_rows(), 0);
}

TEST_F(JobLedgerTest, NormalisationOfBothTaskMapShapes) {
  auto store = make_store();
  struct Case {
    const char* name;
    Json in;
    const char* key;
    Json want;
  };
  const Case cases[] = {
      {"camel id", {{"task_id", ""}, {"taskId", "a"}}, "task_id", "a"},
      {"status null", {{"task_id", "a"}, {"status", nullptr}}, "status", "unknown"},
      {"duration null", {{"task_id", "a"}, {"duration", nullptr}}, "duration", 0.0},
      {"duration text", {{"task_id", "a"}, {"duration", "12.5"}}, "duration", 12.5},
      {"count fallback", {{"task_id", "a"}, {"result_count", 0}, {"resultCount", 5}}, "result_count", 5},
      {"count float", {{"task_id", "a"}, {"result_count", 3.9}}, "result_count", 3},
      {"no audio", {{"task_id", "a"}, {"audio_file", nullptr}}, "has_audio", 0},
      {"audio", {{"task_id", "a"}, {"audio_file", "audio.wav"}}, "has_audio", 1},
      {"retranscribed", {{"task_id", "a"}, {"retranscribeStatus", {{"completed_at", "2025-01-02T03:04:05"}}}},
       "retranscribe_completed_at", "2025-01-02T03:04:05"},
      {"numeric id", {{"task_id", 42}}, "task_id", "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json rec = store->normalize_task_payload(c.in);
    ASSERT_EQ(rec.size(), 17u);
    EXPECT_EQ(rec[c.key], c.want);
  }
  EXPECT_TRUE(store->normalize_task_payload(Json{{"description", "x"}}).empty());
  EXPECT_THROW(store->normalize_task_payload(Json{{"task_id", "a"}, {"duration", "abc"}}), ValueError);
  EXPECT_THROW(store->normalize_task_payload(Json{{"task_id", "a"}, {"config", "x"}}), TypeError);
  EXPECT_THROW(store->normalize_task_payload(Json{{"task_id", "a"}, {"retranscribe_status", 3}}), TypeError);
}

TEST_F(JobLedgerTest, UpsertOverwritesAndDescriptionIsExact) {
  auto store = make_store();
  store->upsert_task(task("20250301_1000_aaaaaa", "2025-03-01T10:00:00", "microphone", "first"));
  store->update_description("20250301_1000_aaaaaa", "  kept as is  ");
  Json item = store->query_tasks("all", "", "", 1, 10)["items"][0];
  EXPECT_EQ(item["description"], "  kept as is  ");
  store->upsert_task(task("20250301_1000_aaaaaa", "2025-03-01T10:00:00", "microphone", ""));
  EXPECT_EQ(store->query_tasks("all", "", "", 1, 10)["items"][0]["description"], "");
  store->upsert_task(Json{{"description", "no id"}});  // ignored
  store->update_description("missing", "x");          // no row, no error
  EXPECT_EQ(count_rows(), 1);
}

TEST_F(JobLedgerTest, PagingFiltersAndOrder) {
  auto store = make_store();
  for (int i = 0; i < 45; ++i) {
    char created[32];
    std::snprintf(created, sizeof created, "2025-02-%02dT10:00:00", 1 + i % 28);
    std::string src = i % 3 == 0 ? "loopback" : i % 3 == 1 ? "screencapture" : "microphone";
    store->upsert_task(task("t" + std::to_string(i), created, src, i == 7 ? "Meeting ABC notes" : "d"));
  }
  store->upsert_task(task("undated", "", "microphone"));

  Json p = store->query_tasks("all", "all", "", 7, 20);
  EXPECT_EQ(p["total"], 46);
  EXPECT_EQ(p["totalPages"], 3);
  EXPECT_EQ(p["page"], 3);
  EXPECT_EQ(p["items"].size(), 6u);
  EXPECT_EQ(p["items"].back()["taskId"], "undated");  // no date sorts last
  EXPECT_EQ(store->query_tasks("all", "", "", -2, 20)["page"], 1);
  EXPECT_EQ(store->query_tasks("all", "", "", 1, -5)["pageSize"], 1);
  EXPECT_EQ(store->query_tasks("all", "", "", 1, 0)["pageSize"], TASK_LIST_PAGE_SIZE_DEFAULT);

  Json first = store->query_tasks("all", "", "", 1, 46);
  for (size_t i = 1; i < first["items"].size(); ++i)
    EXPECT_GE(first["items"][i - 1]["createdAt"].get<std::string>(), first["items"][i]["createdAt"].get<std::string>());

  EXPECT_EQ(store->query_tasks("all", "loopback", "", 1, 100)["total"], 30);
  EXPECT_EQ(store->query_tasks("all", "screencapture", "", 1, 100)["total"], 30);
  EXPECT_EQ(store->query_tasks("all", "microphone", "", 1, 100)["total"], 16);
  EXPECT_EQ(store->query_tasks("all", "other", "", 1, 100)["total"], 0);
  EXPECT_EQ(store->query_tasks("all", "", "  abc  ", 1, 100)["total"], 1);
  EXPECT_EQ(store->query_tasks("all", "", "   ", 1, 100)["total"], 46);
  EXPECT_EQ(store->query_tasks("all", "", "%", 1, 100)["total"], 46);

  Json none = store->query_tasks("all", "", "nothing-like-this", 5, 20);
  EXPECT_EQ(none["items"].size(), 0u);
  EXPECT_EQ(none["total"], 0);
  EXPECT_EQ(none["page"], 1);
  EXPECT_EQ(none["totalPages"], 1);
}

TEST_F(JobLedgerTest, TimeRangeUsesLocalThreshold) {
  auto store = make_store();
  std::string now = local_iso(clock_.now());
  std::string week = local_iso(clock_.now() - std::chrono::hours(24 * 7));
  EXPECT_EQ(store->build_time_threshold("week"), week);
  EXPECT_EQ(store->build_time_threshold("all"), "");
  store->upsert_task(task("recent", now, "microphone"));
  store->upsert_task(task("edge", week, "microphone"));
  store->upsert_task(task("old", local_iso(clock_.now() - std::chrono::hours(24 * 40)), "microphone"));
  store->upsert_task(task("undated", "", "microphone"));
  EXPECT_EQ(store->query_tasks("week", "", "", 1, 10)["total"], 2);
  EXPECT_EQ(store->query_tasks("month", "", "", 1, 10)["total"], 2);
  EXPECT_EQ(store->query_tasks("year", "", "", 1, 10)["total"], 3);
  EXPECT_EQ(store->query_tasks("bogus", "", "", 1, 10)["total"], 4);
}

TEST_F(JobLedgerTest, OutsideTextNeverBecomesSqlOrAPath) {
  auto store = make_store();
  store->upsert_task(task("20250301_1000_aaaaaa", "2025-03-01T10:00:00", "microphone", "plain"));
  store->upsert_task(task("20250301_1000_bbbbbb", "2025-03-01T11:00:00", "microphone", "o'reilly"));
  const char* hostile[] = {"' OR 1=1 --", "x'; DROP TABLE tasks; --", "\") OR (\"1\"=\"1", "o'reilly"};
  for (const char* text : hostile) {
    SCOPED_TRACE(text);
    Json p = store->query_tasks("all", text, text, 1, 10);
    EXPECT_EQ(p["total"], 0);
    store->remove_task(text);
    store->update_description(text, "pwned");
  }
  EXPECT_EQ(store->query_tasks("all", "", "o'reilly", 1, 10)["total"], 1);
  EXPECT_EQ(count_rows(), 2);
  EXPECT_EQ(store->query_tasks("all", "", "pwned", 1, 10)["total"], 0);

  // Ids that are not task ids never name a folder: nothing outside a task folder is read.
  put_session("20250301_1000_aaaaaa", R"({"task_id": "20250301_1000_aaaaaa", "created_at": "2025-03-01T10:00:00"})");
  write_file(out_ / "session.json", R"({"task_id": "root-file"})");
  write_file(tmp_ / "session.json", R"({"task_id": "outside"})");
  for (const char* id : {"", ".", "..", "../output", "a/b", "/tmp"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(store->refresh_task_from_disk(id));
  }
  EXPECT_EQ(count_rows(), 2);
  EXPECT_EQ(store->query_tasks("all", "", "root-file", 1, 10)["total"], 0);
  EXPECT_EQ(store->query_tasks("all", "", "outside", 1, 10)["total"], 0);
  EXPECT_TRUE(store->refresh_task_from_disk("20250301_1000_aaaaaa"));
}

TEST_F(JobLedgerTest, CorruptDatabaseIsMovedAsideAndRebuilt) {
  put_session("20250301_1000_aaaaaa", R"({"task_id": "20250301_1000_aaaaaa", "created_at": "2025-03-01T10:00:00"})");
  fs::create_directories(db_.parent_path());
  std::string junk(8192, '\x5a');
  write_file(db_, "SQLite format 3" + junk);
  auto store = make_store();
  LogCapture cap(logger());
  store->ensure_initialized();
  EXPECT_EQ(store->query_tasks("all", "", "", 1, 10)["total"], 1);
  EXPECT_TRUE(cap.contains("任务索引数据库损坏"));
  bool aside = false;
  for (const auto& e : fs::directory_iterator(db_.parent_path()))
    if (e.path().filename().string().rfind("tasks.db.corrupt-", 0) == 0) aside = true;
  EXPECT_TRUE(aside);
}

TEST_F(JobLedgerTest, BuildsOnceAcrossThreadsInWalMode) {
  for (int i = 0; i < 20; ++i)
    put_session("d" + std::to_string(i), R"({"created_at": "2025-03-01T10:00:00"})");
  auto store = make_store();
  LogCapture cap(logger());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { store->query_tasks("all", "", "", 1, 5); });
  for (auto& t : threads) t.join();
  size_t builds = 0;
  for (const auto& m : cap.messages())
    if (m.find("任务索引重建完成") != std::string::npos) ++builds;
  EXPECT_EQ(builds, 1u);
  EXPECT_TRUE(store->is_initialized());

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_.string().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST_F(JobLedgerTest, FailedBuildIsRetried) {
  // An output root that is a file cannot be listed: the build fails, then succeeds once it is a folder.
  fs::create_directories(tmp_.path());
  write_file(out_, "not a folder");
  auto store = make_store();
  EXPECT_THROW(store->ensure_initialized(), Error);
  EXPECT_FALSE(store->is_initialized());
  fs::remove(out_);
  store->ensure_initialized();
  EXPECT_TRUE(store->is_initialized());
  EXPECT_TRUE(fs::is_directory(out_));
}

}  // namespace
}  // namespace sonara::gui

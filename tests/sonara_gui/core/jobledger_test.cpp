/*
 * Checks a store that keeps an index of task folders in an SQLite table and answers paged,
 * filtered queries from it. The folders with their session.json are the source: a build reads them
 * into rows, and upserts, edits, removals and refreshes change single rows afterwards. Most checks
 * compare the store with a second opinion, either plain SQL on a separate connection or the files
 * on disk, because the store may answer from totals and lists it has kept. Time comes from a fake
 * clock, so the week, month and year bounds can be set and moved at will.
 */
#include "sonara_gui/core/jobledger.h"
#include "sonara_engine/utils/dirhelpers.h"
#include "sonara_gui/utils/hostprobe.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <set>
#include <thread>

#include "common/errors.h"
#include "common/logcore.h"
#include "sonara_engine/jobbook.h"
#include "sonara_gui/core/jobledger_internal.h"
#include "sonara_gui/utils/log.h"
#include "support/testutil.h"

namespace sonara::gui {
namespace {

namespace fs = std::filesystem;
using sonara::testing::read_file;
using sonara::testing::TempDir;
using sonara::testing::write_file;

// A wall time whose local text is fixed by the test's TZ-independent offsets.
std::chrono::system_clock::time_point at_seconds(long long s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s));
}

// A store holds a pointer to clock_, so tests that advance the clock change what an existing store
// takes for the present. Nothing exists at out_ or db_ until a test or a store creates it.
class JobLedgerTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  // This is 2025-03-08 12:00 UTC, so the literal dates in early March used below lie a few days
  // back.
  FakeClock clock_{at_seconds(1741435200)};
  fs::path out_ = tmp_ / "output";
  fs::path db_ = tmp_ / "rt" / "tasks.db";

  // Creating a store does not build the index yet; that happens on first use or through
  // ensure_initialized(). Tests can therefore prepare folders, or damage the database, after or
  // before this call.
  std::unique_ptr<TaskIndexStore> make_store() {
    return std::make_unique<TaskIndexStore>(TaskIndexOptions{db_, out_, &clock_});
  }
  // A task folder with the given session.json content.
  void put_session(const std::string& dir, const std::string& text) {
    fs::create_directories(out_ / dir);
    write_file(out_ / dir / "session.json", text);
  }
  // Counts on a connection of its own, so the number shows what is committed in the file, whatever
  // the store has kept in memory. The table must exist already, as opening a missing file would
  // only give an empty database.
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
  // The page as the plain statements give it, on a connection of its own:
  // (total, ids of the rows at `offset`).
  std::pair<long long, std::vector<std::string>> reference_page(const std::string& time_range,
                                                                const std::string& source,
                                                                const std::string& keyword, long long size,
                                                                long long offset) {
    std::string where;
    std::vector<std::string> params;
    // The first clause opens with WHERE and later ones join with AND. Parameters are pushed in the
    // order of their clauses, because they are bound by position.
    auto add = [&](const std::string& clause) { where += (where.empty() ? " WHERE " : " AND ") + clause; };
    // This store serves only to compute the threshold and is not built. The bound therefore comes
    // from the code under test, and an error in it would go unseen here; the two time-range tests
    // further down fix it against known values.
    TaskIndexStore probe(TaskIndexOptions{db_, out_, &clock_});
    if (std::string t = probe._build_time_threshold(time_range); !t.empty()) {
      add("created_at >= ?");
      params.push_back(t);
    }
    // Either name of system audio selects both, so the two filters give the same rows.
    if (source == "loopback" || source == "screencapture") {
      add("audio_source IN ('loopback', 'screencapture')");
    } else if (!source.empty() && source != "all") {
      add("audio_source = ?");
      params.push_back(source);
    }
    if (!keyword.empty()) {
      // One keyword fills two placeholders. LIKE ignores case for ASCII letters and treats % and _
      // in the keyword as wildcards, and the store is held to the same behaviour.
      add("(description LIKE ? OR task_id LIKE ?)");
      params.push_back("%" + keyword + "%");
      params.push_back("%" + keyword + "%");
    }
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(db_.string().c_str(), &db), SQLITE_OK);
    // Used for both statements, since they share the clauses. With the week, a microphone filter
    // and a keyword there are 4 texts at positions 1 to 4, which leaves 5 for LIMIT and 6 for
    // OFFSET.
    auto bind = [&](sqlite3_stmt* st) {
      for (size_t i = 0; i < params.size(); ++i)
        sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
    };
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM tasks" + where).c_str(), -1, &st, nullptr), SQLITE_OK);
    bind(st);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    long long total = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    // There is no second sort key, so rows of equal time may come in any order. Callers that
    // compare ids in sequence have to give every task its own time.
    std::string sql = "SELECT task_id FROM tasks" + where + " ORDER BY created_at DESC LIMIT ? OFFSET ?";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    bind(st);
    sqlite3_bind_int64(st, static_cast<int>(params.size() + 1), size);
    sqlite3_bind_int64(st, static_cast<int>(params.size() + 2), offset);
    std::vector<std::string> ids;
    while (sqlite3_step(st) == SQLITE_ROW) ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return {total, ids};
  }
  static std::vector<std::string> ids_of(const Json& page) {
    std::vector<std::string> ids;
    for (const auto& item : page["items"]) ids.push_back(item["taskId"].get<std::string>());
    return ids;
  }
  Json task(const std::string& id, const std::string& created, const std::string& source,
            const std::string& description = "") {
    // This is the shape with underscores in its names. An empty creation time stands for an
    // undated task.
    return Json{{"task_id", id},       {"description", description},
                {"created_at", created}, {"status", "completed"},
                {"config", {{"audio_source", source}, {"model_id", "whisper-tiny"}, {"keep_audio", true}}}};
  }
};

TEST_F(JobLedgerTest, RebuildIndexesRealTaskFoldersAndDropsWhatIsGone) {
  // A task made by the engine itself ties the index to the real format of session.json, which text
  // written by hand here could drift away from.
  TaskManager tm(out_, clock_);
  auto session = tm.create_task(Json{{"audio_source", "microphone"}, {"keep_audio", true}, {"model_id", "m"}});
  session->add_audio_chunk(std::string(3200, '\x10'));
  session->add_result("hello world", "transcription", "en");
  std::string real_id = session->task_id;
  tm.finish_current_task();

  // It has neither an id nor a status: the folder's name becomes the id and the empty status
  // becomes "unknown".
  put_session("20250101_1200_noidxx", R"({"created_at": "2025-01-01T12:00:00", "status": ""})");
  put_session("broken", "{not json");
  put_session("listtop", "[1, 2]");
  fs::create_directories(out_ / "empty_dir");
  write_file(out_ / "plain.txt", "x");

  auto store = make_store();
  LogCapture cap(logger());
  store->ensure_initialized();
  // Two rows: the engine's task and the folder without an id. The two unreadable state files are
  // logged and skipped, and the empty folder and the plain file are passed over.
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

  // A folder copied by hand is indexed under its own name, said once per
  // build; its state file is left as it is.
  fs::copy(out_ / real_id, out_ / "copied-by-hand", fs::copy_options::recursive);
  fs::copy(out_ / real_id, out_ / "copied-again", fs::copy_options::recursive);
  const std::string copied_state = read_file(out_ / "copied-by-hand" / "session.json");
  cap.clear();
  // A rebuild is asked for by name because the store is already initialised and would not look for
  // new folders by itself.
  store->rebuild();
  EXPECT_EQ(count_rows(), 4);
  std::vector<std::string> listed = ids_of(store->query_tasks("all", "", "", 1, 10));
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"20250101_1200_noidxx", real_id, "copied-again", "copied-by-hand"}));
  const auto notes = cap.messages();
  // Both copies are covered by a single line, so a folder full of copies does not flood the log.
  EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                          [](const std::string& m) { return m.find("以目录名为准") != std::string::npos; }),
            1);
  EXPECT_EQ(read_file(out_ / "copied-by-hand" / "session.json"), copied_state);
  ASSERT_TRUE(tm.delete_task("copied-again"));
  // The single refresh follows the same rule as the build and goes by the folder's name, although
  // the state file names another task.
  EXPECT_TRUE(store->refresh_task_from_disk("copied-by-hand"));
  store->rebuild();
  EXPECT_EQ(count_rows(), 3);
  ASSERT_TRUE(tm.delete_task("copied-by-hand"));
  store->rebuild();

  // The folders are the truth: a vanished folder loses its row on the next rebuild.
  ASSERT_TRUE(tm.delete_task(real_id));
  store->rebuild();
  EXPECT_EQ(count_rows(), 1);
  // Refreshing a task whose folder is gone reports false and must not bring its row back, as the
  // count after the next rebuild confirms.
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
  // Each row gives one odd field and the value it must become. A field that is empty, null or zero
  // gives way to its other spelling: result_count 0 with resultCount 5 yields 5. Numbers may
  // arrive as text with blanks around them, so " 1e2 " becomes 100, and a fractional count is cut,
  // not rounded: 3.9 becomes 3.
  const Case cases[] = {
      {"camel id", {{"task_id", ""}, {"taskId", "a"}}, "task_id", "a"},
      {"status null", {{"task_id", "a"}, {"status", nullptr}}, "status", "unknown"},
      {"duration null", {{"task_id", "a"}, {"duration", nullptr}}, "duration", 0.0},
      {"duration text", {{"task_id", "a"}, {"duration", "12.5"}}, "duration", 12.5},
      {"duration blanks and exponent", {{"task_id", "a"}, {"duration", " 1e2 "}}, "duration", 100.0},
      {"duration signed", {{"task_id", "a"}, {"duration", "-3"}}, "duration", -3.0},
      {"duration point first", {{"task_id", "a"}, {"duration", "+.5"}}, "duration", 0.5},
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
    Json rec = store->_normalize_task_payload(c.in);
    // The record has the same 17 fields however little came in, so code that writes it does not
    // have to ask which are present.
    ASSERT_EQ(rec.size(), 17u);
    EXPECT_EQ(rec[c.key], c.want);
  }
  // Without an id there is nothing to index, which is answered with an empty record and not with
  // an exception.
  EXPECT_TRUE(store->_normalize_task_payload(Json{{"description", "x"}}).empty());
  // Text must be one complete finite decimal number. Hex, infinity, NaN and cut-off forms such as
  // "1e" are refused, and so is 1e999, which is larger than a double can hold. A general
  // conversion routine would let several of these through.
  for (const Json& duration : {Json("abc"), Json("0x10"), Json("inf"), Json("nan"), Json("1e"), Json("."), Json("1.2.3"),
                                Json("1e999"), Json(true), Json::array({1})}) {
    SCOPED_TRACE(duration.dump());
    EXPECT_THROW(store->_normalize_task_payload(Json{{"task_id", "a"}, {"duration", duration}}), ValueError);
  }
  // A truth value is no count, under either key: true is refused like any
  // other wrong value, false is as good as absent (as an empty value is).
  for (const char* key : {"result_count", "resultCount"}) {
    for (const Json& count : {Json(true), Json("3 tasks"), Json::array({1})}) {
      SCOPED_TRACE(std::string(key) + "=" + count.dump());
      EXPECT_THROW(store->_normalize_task_payload(Json{{"task_id", "a"}, {key, count}}), ValueError);
    }
    EXPECT_EQ(store->_normalize_task_payload(Json{{"task_id", "a"}, {key, false}})["result_count"], 0);
  }
  // Here the whole part has the wrong kind, text or a number in place of an object, and that
  // raises a different error type than a bad value inside a field.
  EXPECT_THROW(store->_normalize_task_payload(Json{{"task_id", "a"}, {"config", "x"}}), TypeError);
  EXPECT_THROW(store->_normalize_task_payload(Json{{"task_id", "a"}, {"retranscribe_status", 3}}), TypeError);
}

TEST_F(JobLedgerTest, UpsertOverwritesAndDescriptionIsExact) {
  auto store = make_store();
  store->upsert_task(task("20250301_1000_aaaaaa", "2025-03-01T10:00:00", "microphone", "first"));
  store->update_description("20250301_1000_aaaaaa", "  kept as is  ");
  Json item = store->query_tasks("all", "", "", 1, 10)["items"][0];
  EXPECT_EQ(item["description"], "  kept as is  ");
  // An upsert replaces the whole row, so an empty description wipes the edited one and is not
  // taken as "no change".
  store->upsert_task(task("20250301_1000_aaaaaa", "2025-03-01T10:00:00", "microphone", ""));
  EXPECT_EQ(store->query_tasks("all", "", "", 1, 10)["items"][0]["description"], "");
  store->upsert_task(Json{{"description", "no id"}});  // ignored
  store->update_description("missing", "x");          // no row, no error
  EXPECT_EQ(count_rows(), 1);
}

TEST_F(JobLedgerTest, PagingFiltersAndOrder) {
  auto store = make_store();
  // The 45 tasks fall evenly on the three sources, 15 each. The undated one below is a microphone
  // task, which gives 30 for system audio and 16 for the microphone. Days repeat after 28 tasks,
  // so some share a time.
  for (int i = 0; i < 45; ++i) {
    char created[32];
    std::snprintf(created, sizeof created, "2025-02-%02dT10:00:00", 1 + i % 28);
    std::string src = i % 3 == 0 ? "loopback" : i % 3 == 1 ? "screencapture" : "microphone";
    store->upsert_task(task("t" + std::to_string(i), created, src, i == 7 ? "Meeting ABC notes" : "d"));
  }
  store->upsert_task(task("undated", "", "microphone"));

  // 46 tasks at 20 a page need 3 pages. Page 7 is past the end, so the last one is shown, with the
  // 46 - 40 = 6 remaining rows.
  Json p = store->query_tasks("all", "all", "", 7, 20);
  EXPECT_EQ(p["total"], 46);
  EXPECT_EQ(p["totalPages"], 3);
  EXPECT_EQ(p["page"], 3);
  EXPECT_EQ(p["items"].size(), 6u);
  EXPECT_EQ(p["items"].back()["taskId"], "undated");  // no date sorts last
  // Page and size are corrected, not refused: a page below 1 becomes 1, a negative size becomes 1,
  // and a size of 0 asks for the default.
  EXPECT_EQ(store->query_tasks("all", "", "", -2, 20)["page"], 1);
  EXPECT_EQ(store->query_tasks("all", "", "", 1, -5)["pageSize"], 1);
  EXPECT_EQ(store->query_tasks("all", "", "", 1, 0)["pageSize"], TASK_LIST_PAGE_SIZE_DEFAULT);

  Json first = store->query_tasks("all", "", "", 1, 46);
  // Only the times are compared, because tasks that share one have no fixed order that this test
  // could name.
  for (size_t i = 1; i < first["items"].size(); ++i)
    EXPECT_GE(first["items"][i - 1]["createdAt"].get<std::string>(), first["items"][i]["createdAt"].get<std::string>());

  EXPECT_EQ(store->query_tasks("all", "loopback", "", 1, 100)["total"], 30);
  EXPECT_EQ(store->query_tasks("all", "screencapture", "", 1, 100)["total"], 30);
  EXPECT_EQ(store->query_tasks("all", "microphone", "", 1, 100)["total"], 16);
  EXPECT_EQ(store->query_tasks("all", "other", "", 1, 100)["total"], 0);
  // The blanks around the keyword are dropped and case is ignored, so this finds "Meeting ABC
  // notes". A keyword of blanks alone is no filter.
  EXPECT_EQ(store->query_tasks("all", "", "  abc  ", 1, 100)["total"], 1);
  EXPECT_EQ(store->query_tasks("all", "", "   ", 1, 100)["total"], 46);
  // The percent sign stays a wildcard. No task contains one, so a literal search would find 0.
  EXPECT_EQ(store->query_tasks("all", "", "%", 1, 100)["total"], 46);

  Json none = store->query_tasks("all", "", "nothing-like-this", 5, 20);
  EXPECT_EQ(none["items"].size(), 0u);
  EXPECT_EQ(none["total"], 0);
  // An empty result still has one page, and the request for page 5 lands on it; a view can show "1
  // of 1" without a special case.
  EXPECT_EQ(none["page"], 1);
  EXPECT_EQ(none["totalPages"], 1);
}

TEST_F(JobLedgerTest, PagesMatchThePlainQueryForEveryFilter) {
  auto store = make_store();
  // 260 tasks over the last ~90 days, one second apart within a day, so the
  // plain query's order is fully fixed.
  const char* sources[] = {"microphone", "loopback", "screencapture", "file"};
  for (int i = 0; i < 260; ++i) {
    // One task every 8 hours and one second gives 260 different times over about 87 days, so each
    // range cuts the list at another place.
    auto created = clock_.now() - std::chrono::hours(8 * i) - std::chrono::seconds(i);
    std::string id = "20250301_1000_" + std::to_string(100000 + i);
    store->upsert_task(task(id, local_iso(created), sources[(i * 7) % 4], i % 5 == 0 ? "Weekly ABC sync" : "d"));
  }
  store->upsert_task(task("undated", "", "loopback", "abc"));
  for (const char* range : {"all", "week", "month"}) {
    for (const char* source : {"all", "microphone", "loopback", "screencapture", "file", "other"}) {
      // "_0" means any character followed by 0. It matches the ids of the dated tasks, which begin
      // with "20", but not "undated", so a store that took the underscore literally would give
      // other totals.
      for (const char* keyword : {"", "abc", "_0"}) {
        for (long long size : {7LL, 20LL}) {
          SCOPED_TRACE(std::string(range) + " / " + source + " / " + keyword + " / " + std::to_string(size));
          long long total = reference_page(range, source, keyword, size, 0).first;
          // Rounds up and allows for at least one page: 261 tasks at 20 a page give (261 + 19) /
          // 20 = 14, and no tasks give 1.
          long long pages = std::max(1LL, (total + size - 1) / size);
          // The loop goes one page past the end, where the store has to show the last page again;
          // shown follows it there.
          for (long long page = 1; page <= pages + 1; ++page) {
            SCOPED_TRACE(page);
            Json got = store->query_tasks(range, source, keyword, page, size);
            long long shown = std::min(page, pages);
            auto want = reference_page(range, source, keyword, size, (shown - 1) * size);
            ASSERT_EQ(got["total"], want.first);
            ASSERT_EQ(got["page"], shown);
            ASSERT_EQ(got["totalPages"], pages);
            ASSERT_EQ(ids_of(got), want.second);
          }
        }
      }
    }
  }
}

TEST_F(JobLedgerTest, RareTextMatchesAmongManyTasks) {
  auto store = make_store();
  // The rows below are inserted directly, so the store has to create its table first.
  store->ensure_initialized();
  // 6,000 tasks, 36 of them holding the word: pairs sharing one time across
  // both system-audio sources, and microphone tasks; half lie beyond the month.
  // So rare a word sends the first pages through a walk in time order and
  // the later ones through the list of all matches.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_.string().c_str(), &db), SQLITE_OK);
  // One transaction around the inserts saves a commit per row, which would make 6,000 of them
  // slow.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO tasks (task_id, description, created_at, audio_source) VALUES (?, ?, ?, ?)",
                               -1, &st, nullptr),
            SQLITE_OK);
  const char* sources[] = {"loopback", "screencapture", "microphone"};
  for (int i = 0; i < 6000; ++i) {
    // In every 500 tasks the first two form a pair and number 250 stands alone: 12 × 3 = 36
    // matches.
    const bool pair = i % 500 < 2;
    const bool needle = pair || i % 500 == 250;
    std::string id = "20250301_1000_" + std::to_string(100000 + i);
    // Tasks lie 15 minutes apart, about 62 days in total, so the 30 days of the month end near
    // task 2880. A pair shares the time of its even member: task 501 gets that of task 500.
    std::string created = local_iso(clock_.now() - std::chrono::minutes(15 * (pair ? i - i % 2 : i)));
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, needle ? "find the Needle here" : "plain", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, created.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, pair ? sources[i % 2] : needle ? "microphone" : sources[i % 3], -1, SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    // SQLite refuses new values on a statement that has been stepped and not reset.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  auto check = [&](const char* range, const char* source) {
    SCOPED_TRACE(std::string(range) + " / " + source);
    long long total = reference_page(range, source, "needle", 1, 0).first;
    // The totals must need more than one page of 3, or the paging would prove nothing. The
    // smallest is the microphone within the month: tasks 250 to 2750 give 6.
    ASSERT_GT(total, 3);
    std::vector<std::string> paged, times;
    for (long long page = 1; page <= (total + 2) / 3; ++page) {
      Json got = store->query_tasks(range, source, "needle", page, 3);
      ASSERT_EQ(got["total"], total);
      for (const auto& item : got["items"]) {
        paged.push_back(item["taskId"].get<std::string>());
        times.push_back(item["createdAt"].get<std::string>());
      }
    }
    // Rows of equal time may come in any order, but in one order on every page.
    auto whole = reference_page(range, source, "needle", total, 0).second;
    // Equal sets together with equal sizes mean that no match is missing and none comes twice. The
    // order inside a pair is left open here, since the plain statement does not fix it.
    EXPECT_EQ(std::set<std::string>(paged.begin(), paged.end()), std::set<std::string>(whole.begin(), whole.end()));
    EXPECT_EQ(paged.size(), whole.size());
    EXPECT_TRUE(std::is_sorted(times.rbegin(), times.rend()));
    // One page that holds everything must list the rows in the same sequence as the small pages,
    // ties included.
    EXPECT_EQ(paged, ids_of(store->query_tasks(range, source, "needle", 1, total)));
  };
  for (const char* range : {"all", "month"})
    for (const char* source : {"all", "loopback", "microphone"}) check(range, source);
  // Thousands of tasks lie before the month: counted within it, not from the rest.
  for (const char* source : {"all", "loopback", "microphone"}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(store->query_tasks("month", source, "", 1, 3)["total"], reference_page("month", source, "", 3, 0).first);
  }
  // One match fewer and one more: the same total, other rows.
  store->update_description("20250301_1000_100500", "plain");
  store->update_description("20250301_1000_103003", "another needle");
  check("all", "all");
  check("all", "loopback");
}

TEST_F(JobLedgerTest, TasksOfEqualTimeAppearOnceAcrossPages) {
  auto store = make_store();
  // Ties within and across both system-audio sources, so pages read from the
  // newest end and from the oldest end must agree on one order.
  for (int i = 0; i < 97; ++i) {
    char created[32];
    std::snprintf(created, sizeof created, "2025-02-%02dT10:00:00", 1 + i % 4);
    store->upsert_task(task("t" + std::to_string(i), created, i % 3 == 0 ? "loopback" : i % 3 == 1 ? "screencapture"
                                                                                                    : "microphone"));
  }
  for (const char* source : {"all", "loopback", "microphone"}) {
    SCOPED_TRACE(source);
    Json whole = store->query_tasks("all", source, "", 1, 1000);
    std::vector<std::string> paged;
    long long pages = store->query_tasks("all", source, "", 1, 6)["totalPages"].get<long long>();
    for (long long p = 1; p <= pages; ++p) {
      auto ids = ids_of(store->query_tasks("all", source, "", p, 6));
      paged.insert(paged.end(), ids.begin(), ids.end());
    }
    EXPECT_EQ(paged, ids_of(whole));
    // If ties were ordered differently from page to page, a task could appear on two pages and
    // another on none. The set catches the first, and the comparison with the whole list catches
    // both.
    EXPECT_EQ(std::set<std::string>(paged.begin(), paged.end()).size(), paged.size());
    EXPECT_EQ(static_cast<long long>(paged.size()), whole["total"].get<long long>());
  }
}

TEST_F(JobLedgerTest, TotalsFollowEveryChange) {
  put_session("20250301_0900_aaaaaa", R"({"task_id": "20250301_0900_aaaaaa", "created_at": "2025-03-01T09:00:00",
                                          "config": {"audio_source": "microphone"}})");
  auto store = make_store();
  // One day and 20 days back: both lie in the month, but only the first in the week. Tasks m0 to
  // m9 are recent, and the even ones are loopback.
  const std::string recent = local_iso(clock_.now() - std::chrono::hours(24));
  const std::string old = local_iso(clock_.now() - std::chrono::hours(24 * 20));
  for (int i = 0; i < 30; ++i)
    store->upsert_task(task("m" + std::to_string(i), i < 10 ? recent : old, i % 2 ? "microphone" : "loopback"));
  struct Query {
    const char* range;
    const char* source;
    const char* keyword;
  };
  const Query queries[] = {{"all", "all", ""},      {"week", "all", ""},         {"all", "microphone", ""},
                           {"week", "loopback", ""}, {"all", "all", "renamed"}, {"month", "screencapture", ""}};
  // The full set of queries follows each change, so a total that was kept and should have been
  // dropped is reported with the name of the step that left it behind.
  auto check_all = [&](const char* step) {
    for (const auto& q : queries) {
      SCOPED_TRACE(std::string(step) + ": " + q.range + " / " + q.source + " / " + q.keyword);
      // Asked twice, the second time from what is kept.
      for (int again = 0; again < 2; ++again)
        ASSERT_EQ(store->query_tasks(q.range, q.source, q.keyword, 1, 5)["total"],
                  reference_page(q.range, q.source, q.keyword, 5, 0).first);
    }
  };
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  // The steps build on each other and must stay in this order. The clock runs 7 days on, 3 back
  // and 10 on. Recent tasks are then 8, 5 and 15 days old, so they leave the week, return to it
  // and leave again; old ones are 27, 24 and 34 days old and leave the month last. A kept total
  // must therefore go stale through time alone, in either direction.
  const Change changes[] = {
      {"start", [] {}},
      {"new task", [&] { store->upsert_task(task("new", recent, "microphone")); }},
      {"task moved out of the week", [&] { store->upsert_task(task("m0", old, "loopback")); }},
      {"source changed", [&] { store->upsert_task(task("m2", recent, "screencapture")); }},
      {"description edited", [&] { store->update_description("m4", "renamed"); }},
      {"task removed", [&] { store->remove_task("m1"); }},
      {"another connection writes",
       [&] {
         // This write passes none of the store's methods, so the store can only learn of it from
         // the database itself.
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(db_.string().c_str(), &db), SQLITE_OK);
         std::string sql = "INSERT INTO tasks (task_id, created_at, audio_source, description) VALUES "
                           "('outside', '" + recent + "', 'loopback', 'renamed')";
         ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(db);
       }},
      // The week and month bounds pass the recent and the old tasks.
      {"clock moves on a week", [&] { clock_.advance(std::chrono::hours(24 * 7)); }},
      {"clock set back", [&] { clock_.advance(-std::chrono::hours(24 * 3)); }},
      {"clock moves past the month", [&] { clock_.advance(std::chrono::hours(24 * 10)); }},
      {"folder refreshed", [&] { EXPECT_TRUE(store->refresh_task_from_disk("20250301_0900_aaaaaa")); }},
      {"rebuild drops rows without folders", [&] { store->rebuild(); }},
  };
  for (const auto& c : changes) {
    c.apply();
    check_all(c.name);
  }
}

TEST_F(JobLedgerTest, EveryPageStatementWalksAnIndexInPageOrder) {
  auto store = make_store();
  store->ensure_initialized();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_.string().c_str(), &db), SQLITE_OK);
  // Returns the detail column of EXPLAIN QUERY PLAN, one line per step. It depends on SQLite's
  // wording, which the searches below look for.
  auto plan = [&](const internal::TaskStatement& s) {
    // EXPLAIN needs the parameters only to exist; LIMIT and OFFSET may stay unbound.
    std::string text;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + s.sql).c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    while (st && sqlite3_step(st) == SQLITE_ROW) text += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + "\n";
    sqlite3_finalize(st);
    return text;
  };
  for (const char* threshold : {"", "2025-03-01T12:00:00"}) {
    for (const char* source : {"all", "microphone", "loopback"}) {
      for (const char* keyword : {"", "abc"}) {
        internal::TaskFilter f = internal::make_task_filter(threshold, source, keyword);
        SCOPED_TRACE(std::string(threshold) + " / " + source + " / " + keyword);
        // Pages near the end of a long list can be read from the oldest row, so the reverse
        // statement needs an index in its order just as much.
        for (bool from_end : {false, true}) {
          std::string p = plan(internal::task_ids_statement(f, from_end));
          SCOPED_TRACE(p);
          // "TEMP B-TREE" is how SQLite reports that it has to sort. A sort reads every matching
          // row before it gives out the first, so even a short page would slow down with the
          // number of tasks.
          EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos);
          EXPECT_NE(p.find("USING"), std::string::npos);
        }
        if (*keyword) continue;  // a text search reads every row it counts
        for (const auto& s : {internal::task_count_statement(f),
                              internal::task_count_between_statement(f, "2025-01-01", "2025-02-01"),
                              internal::task_count_before_statement(f, 100)}) {
          std::string p = plan(s);
          SCOPED_TRACE(p);
          // A covering index answers the count from the index alone, without visiting the table's
          // rows.
          EXPECT_NE(p.find("COVERING INDEX"), std::string::npos);
        }
      }
    }
  }
  sqlite3_close(db);
}

TEST_F(JobLedgerTest, TimeRangeUsesLocalThreshold) {
  auto store = make_store();
  std::string now = local_iso(clock_.now());
  std::string week = local_iso(clock_.now() - std::chrono::hours(24 * 7));
  EXPECT_EQ(store->_build_time_threshold("week"), week);
  EXPECT_EQ(store->_build_time_threshold("all"), "");
  store->upsert_task(task("recent", now, "microphone"));
  // A task exactly on the bound belongs to the range, which is why the week counts 2. The undated
  // one has an empty time that sorts below any bound, so only a query without one finds it.
  store->upsert_task(task("edge", week, "microphone"));
  store->upsert_task(task("old", local_iso(clock_.now() - std::chrono::hours(24 * 40)), "microphone"));
  store->upsert_task(task("undated", "", "microphone"));
  EXPECT_EQ(store->query_tasks("week", "", "", 1, 10)["total"], 2);
  EXPECT_EQ(store->query_tasks("month", "", "", 1, 10)["total"], 2);
  EXPECT_EQ(store->query_tasks("year", "", "", 1, 10)["total"], 3);
  // A range the store does not know sets no bound and returns everything, the undated task
  // included.
  EXPECT_EQ(store->query_tasks("bogus", "", "", 1, 10)["total"], 4);
}

TEST_F(JobLedgerTest, TimeRangeCountsCalendarDaysAcrossSummerTime) {
  {
    // The inner block makes the variable go back to its old value before the tzset() after it, so
    // later tests see their own zone again. Without the call here the C library might keep using
    // the zone it read earlier.
    sonara::testing::ScopedEnv tz("TZ", "Europe/Berlin");
    tzset();
    struct Case {
      long long utc_seconds;
      const char* range;
      const char* want;
    };
    // The first row is 12:00 summer time on 31 March. Going back 7 × 24 hours would give 11:00
    // winter time on the 24th; going back 7 calendar days keeps 12:00. A month counts as 30 such
    // days and a year as 365.
    const Case cases[] = {
        {1743415200, "week", "2025-03-24T12:00:00.500000"},   // 12:00 summer time; a week back was winter time
        {1761994800, "month", "2025-10-02T12:00:00.500000"},  // 12:00 winter time; a month back was summer time
        {1761994800, "year", "2024-11-01T12:00:00.500000"},
        {1709208000, "week", "2024-02-22T13:00:00.500000"},   // 2024-02-29 13:00, a leap day
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.range) + " " + std::to_string(c.utc_seconds));
      // The extra half second shows that the fraction is carried into the bound and written with
      // six digits.
      FakeClock clock(at_seconds(c.utc_seconds) + std::chrono::milliseconds(500));
      TaskIndexStore store(TaskIndexOptions{db_, out_, &clock});
      EXPECT_EQ(store._build_time_threshold(c.range), c.want);
    }
  }
  tzset();
}

TEST_F(JobLedgerTest, OutsideTextNeverBecomesSqlOrAPath) {
  auto store = make_store();
  store->upsert_task(task("20250301_1000_aaaaaa", "2025-03-01T10:00:00", "microphone", "plain"));
  store->upsert_task(task("20250301_1000_bbbbbb", "2025-03-01T11:00:00", "microphone", "o'reilly"));
  const char* hostile[] = {"' OR 1=1 --", "x'; DROP TABLE tasks; --", "\") OR (\"1\"=\"1", "o'reilly"};
  for (const char* text : hostile) {
    SCOPED_TRACE(text);
    // The text is used as source and as keyword in one query. No task has such a source, so the
    // total is 0 even for "o'reilly", which does occur as a description; a quote that ended the
    // SQL text early would give an error or other rows.
    Json p = store->query_tasks("all", text, text, 1, 10);
    EXPECT_EQ(p["total"], 0);
    store->remove_task(text);
    store->update_description(text, "pwned");
  }
  // Found by keyword alone, so the quote is matched as an ordinary character.
  EXPECT_EQ(store->query_tasks("all", "", "o'reilly", 1, 10)["total"], 1);
  EXPECT_EQ(count_rows(), 2);
  EXPECT_EQ(store->query_tasks("all", "", "pwned", 1, 10)["total"], 0);

  // Ids that are not task ids never name a folder: nothing outside a task folder is read.
  put_session("20250301_1000_aaaaaa", R"({"task_id": "20250301_1000_aaaaaa", "created_at": "2025-03-01T10:00:00"})");
  // These files lie where the ids below would lead if they were joined to the output folder: ""
  // and "." to its own session.json, ".." to the one above it. Reading either would add a row that
  // the searches for their names then find.
  write_file(out_ / "session.json", R"({"task_id": "root-file"})");
  write_file(tmp_ / "session.json", R"({"task_id": "outside"})");
  for (const char* id : {"", ".", "..", "../output", "a/b", "/tmp"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(store->refresh_task_from_disk(id));
  }
  EXPECT_EQ(count_rows(), 2);
  EXPECT_EQ(store->query_tasks("all", "", "root-file", 1, 10)["total"], 0);
  EXPECT_EQ(store->query_tasks("all", "", "outside", 1, 10)["total"], 0);
  // The same call with a proper id succeeds, so the refusals above are due to the ids and not to a
  // refresh that fails in general.
  EXPECT_TRUE(store->refresh_task_from_disk("20250301_1000_aaaaaa"));
}

TEST_F(JobLedgerTest, EveryPlainFolderNameIsIndexedAndNoLinkedFolder) {
  put_session("my-task", R"({"created_at": "2025-03-01T10:00:00"})");
  put_session("real", R"({"created_at": "2025-03-01T11:00:00"})");
  fs::create_directories(tmp_ / "elsewhere");
  write_file(tmp_ / "elsewhere" / "session.json", R"({"task_id": "elsewhere", "created_at": "2025-03-01T12:00:00"})");
  // One link leads out of the output folder, the other to a task inside it. Following the first
  // would index a foreign folder, and following the second would list "real" twice.
  fs::create_directory_symlink(tmp_ / "elsewhere", out_ / "linked");
  fs::create_directory_symlink(out_ / "real", out_ / "alias");
  auto store = make_store();
  LogCapture cap(logger());
  store->ensure_initialized();
  Json page = store->query_tasks("all", "", "", 1, 10);
  std::vector<std::string> ids;
  for (const auto& item : page["items"]) ids.push_back(item["taskId"]);
  // Newest first: "real" was created an hour after "my-task". Neither name has the usual date
  // form, which is no condition for being indexed.
  EXPECT_EQ(ids, (std::vector<std::string>{"real", "my-task"}));
  EXPECT_TRUE(cap.contains("重建任务索引时跳过任务 linked"));
  EXPECT_TRUE(store->refresh_task_from_disk("my-task"));
  EXPECT_FALSE(store->refresh_task_from_disk("linked"));
  EXPECT_FALSE(store->refresh_task_from_disk("alias"));
  EXPECT_EQ(count_rows(), 2);
}

// Folders without session.json are no tasks, whatever their name or kind: the
// rebuild passes them by without a word. A state file without an id of its
// own names no other task.
TEST_F(JobLedgerTest, RebuildSaysNothingOfFoldersWithoutStateAndCountsOnlyOtherIdsAsRenamed) {
  fs::create_directories(out_ / std::string("bad\x7f" "name"));  // a name no task may have
  fs::create_directories(tmp_ / "elsewhere");
  // The link is the kind of folder a build would complain about, but its target holds no
  // session.json, so there is no task to skip and nothing to report.
  fs::create_directory_symlink(tmp_ / "elsewhere", out_ / "linked-empty");
  // The creation times are one second apart, which fixes the order of the four rows expected
  // below, newest first.
  put_session("20250301_1000_noidxx", R"({"created_at": "2025-03-01T10:00:00"})");
  put_session("20250301_1000_nullid", R"({"task_id": null, "created_at": "2025-03-01T10:00:01"})");
  put_session("20250301_1000_emptid", R"({"task_id": "", "created_at": "2025-03-01T10:00:02"})");
  put_session("20250301_1000_other1", R"({"task_id": "another", "created_at": "2025-03-01T10:00:03"})");
  auto store = make_store();
  LogCapture cap(logger());
  store->ensure_initialized();
  EXPECT_EQ(ids_of(store->query_tasks("all", "", "", 1, 10)),
            (std::vector<std::string>{"20250301_1000_other1", "20250301_1000_emptid", "20250301_1000_nullid",
                                      "20250301_1000_noidxx"}));
  const auto warnings = cap.messages_at(LogLevel::kWarning);
  // The whole list is compared, so it also proves the silence about the odd folder name, the link
  // and the missing, null and empty ids.
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "1 个任务目录的名称与其 session.json 中的 task_id 不同，以目录名为准: 20250301_1000_other1"});
}

TEST_F(JobLedgerTest, WithoutPathsTheStoreUsesTheRuntimeFolderAndTheEngineOutputRoot) {
  // The base folder is shared by the whole process, so it is put back at the end for later tests.
  // The checks in between do not stop the test when they fail, so the restore is reached either
  // way.
  const std::string before = sonara::get_basedir();
  // set_basedir expects the path of a program and keeps its folder, which is why both calls add a
  // last component.
  sonara::set_basedir((tmp_ / "app" / "sonara-gui").string());
  TaskIndexStore store;
  EXPECT_EQ(store.db_path(), get_runtime_file("tasks.db"));
  EXPECT_EQ(store.output_dir(), fs::path(sonara::get_output_dir()));
  EXPECT_TRUE(fs::is_directory(store.db_path().parent_path()));
  // An empty base comes back as ".", the same folder.
  sonara::set_basedir(before.empty() ? std::string("sonara-gui") : before + "/sonara-gui");
}

TEST_F(JobLedgerTest, CorruptDatabaseIsMovedAsideAndRebuilt) {
  put_session("20250301_1000_aaaaaa", R"({"task_id": "20250301_1000_aaaaaa", "created_at": "2025-03-01T10:00:00"})");
  fs::create_directories(db_.parent_path());
  std::string junk(8192, '\x5a');
  // The file starts with the text of an SQLite header but lacks the zero byte that has to follow
  // it, so SQLite does not take it for a database.
  write_file(db_, "SQLite format 3" + junk);
  auto store = make_store();
  LogCapture cap(logger());
  store->ensure_initialized();
  // The task is back although the old file was lost, because the rows come from the folders.
  EXPECT_EQ(store->query_tasks("all", "", "", 1, 10)["total"], 1);
  EXPECT_TRUE(cap.contains("任务索引数据库损坏"));
  // The damaged file is kept under another name next to the new one and not deleted; only the
  // prefix is checked, since the rest of the name varies.
  bool aside = false;
  for (const auto& e : fs::directory_iterator(db_.parent_path()))
    if (e.path().filename().string().rfind("tasks.db.corrupt-", 0) == 0) aside = true;
  EXPECT_TRUE(aside);
}

// What is no regular file in the place of the index (a FIFO, a link to
// /dev/zero) is refused at once in one sentence that names it, not in
// SQLite's words, and is not moved aside as a damaged index would be. Each
// build runs in a bounded child, so one that waits fails here.
TEST_F(JobLedgerTest, WhatIsNoRegularFileIsRefusedAtOnceAndLeftThere) {
  auto build = [&] {
    // The child reports its result as text: "built" if the build returns, or "threw: " and the
    // message. Opening a FIFO with no writer can block for good, and /dev/zero has no end, hence
    // the limit of 30 seconds.
    return sonara::testing::run_bounded(
        [&] {
          make_store()->ensure_initialized();
          return std::string("built");
        },
        30.0);
  };
  // The store would create this folder itself, but the FIFO and the link have to be in place
  // before it runs.
  fs::create_directories(db_.parent_path());
  const struct {
    const char* name;
    std::function<void()> make;
  } kinds[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(db_.c_str(), 0644), 0); }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", db_); }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    kind.make();
    // symlink_status looks at the link itself. Following it would report the type of /dev/zero and
    // miss a link that had been replaced.
    const fs::file_type type = fs::symlink_status(db_).type();
    EXPECT_EQ(build(), "threw: 无法读取文件: " + db_.string() + " (不是普通文件，请删除它或换成普通文件)");
    EXPECT_EQ(fs::symlink_status(db_).type(), type);
    // The entry must be alone in the folder: no copy moved aside and no journal of a database that
    // was opened after all.
    for (const auto& e : fs::directory_iterator(db_.parent_path())) EXPECT_EQ(e.path(), db_);
    fs::remove(db_);
  }
}

TEST_F(JobLedgerTest, FileGoneOrReplacedBehindTheStore) {
  put_session("20250301_1000_aaaaaa", R"({"task_id": "20250301_1000_aaaaaa", "created_at": "2025-03-01T10:00:00"})");
  auto store = make_store();
  ASSERT_EQ(store->query_tasks("all", "", "", 1, 10)["total"], 1);
  // Replaced by another index: its rows are read, not the kept ones.
  fs::path other = tmp_ / "other.db";
  {
    TaskIndexStore second(TaskIndexOptions{other, tmp_ / "elsewhere", &clock_});
    second.upsert_task(task("20250302_1000_bbbbbb", "2025-03-02T10:00:00", "microphone"));
    second.upsert_task(task("20250302_1100_cccccc", "2025-03-02T11:00:00", "microphone"));
  }
  // The -wal and -shm files belong to the database they were written for, so they have to go with
  // it. The store still has the old file open and could go on reading it after the removal, so it
  // has to notice the change by itself.
  for (const char* side : {"", "-wal", "-shm"}) fs::remove(db_.string() + side);
  fs::copy_file(other, db_);
  // Rows that have not been moved into the main file yet live in the -wal file; without it the
  // copy could lack both tasks.
  if (fs::exists(other.string() + "-wal")) fs::copy_file(other.string() + "-wal", db_.string() + "-wal");
  EXPECT_EQ(store->query_tasks("all", "", "", 1, 10)["total"], 2);
  // Deleted: the next query finds no table and says so; a rebuild brings it back.
  for (const char* side : {"", "-wal", "-shm"}) fs::remove(db_.string() + side);
  // The store counts as built already, so a query does not start a new build by itself.
  EXPECT_THROW(store->query_tasks("all", "", "", 1, 10), Error);
  store->rebuild();
  EXPECT_EQ(ids_of(store->query_tasks("all", "", "", 1, 10)), std::vector<std::string>{"20250301_1000_aaaaaa"});
}

TEST_F(JobLedgerTest, BuildsOnceAcrossThreadsInWalMode) {
  for (int i = 0; i < 20; ++i)
    put_session("d" + std::to_string(i), R"({"created_at": "2025-03-01T10:00:00"})");
  auto store = make_store();
  LogCapture cap(logger());
  std::vector<std::thread> threads;
  // No build has run yet, so the first queries of all four threads compete for it. One must build
  // while the others wait for its result.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { store->query_tasks("all", "", "", 1, 5); });
  for (auto& t : threads) t.join();
  size_t builds = 0;
  for (const auto& m : cap.messages())
    if (m.find("任务索引重建完成") != std::string::npos) ++builds;
  // Twenty folders indexed more than once would still give the right rows, so the number of builds
  // is read from the log.
  EXPECT_EQ(builds, 1u);
  EXPECT_TRUE(store->is_initialized());

  // WAL mode is recorded in the database file, so a fresh connection reports it without setting
  // anything.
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
  // A plain file in the place of the output folder makes the listing fail.
  write_file(out_, "not a folder");
  auto store = make_store();
  EXPECT_THROW(store->ensure_initialized(), Error);
  // A failed build must not leave the store marked as built, or every later query would run on an
  // index that was never filled.
  EXPECT_FALSE(store->is_initialized());
  fs::remove(out_);
  store->ensure_initialized();
  EXPECT_TRUE(store->is_initialized());
  // The obstacle was only removed, not replaced, so the second build created the folder itself and
  // took it as a root without tasks.
  EXPECT_TRUE(fs::is_directory(out_));
}

}  // namespace
}  // namespace sonara::gui

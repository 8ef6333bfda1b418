#include "sonara_gui/core/jobledger.h"

#include <sqlite3.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "sonara_gui/core/jobledger_internal.h"

#include "common/errors.h"
#include "common/fileread.h"
#include "common/textform.h"
#include "common/textrules.h"
#include "sonara_engine/jobbook.h"
#include "sonara_engine/utils/dirhelpers.h"
#include "sonara_gui/utils/hostprobe.h"
#include "sonara_gui/utils/log.h"

namespace sonara::gui {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS tasks (
  task_id TEXT PRIMARY KEY,
  description TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT '',
  ended_at TEXT NOT NULL DEFAULT '',
  duration REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'unknown',
  result_count INTEGER NOT NULL DEFAULT 0,
  audio_source TEXT NOT NULL DEFAULT '',
  source_lang TEXT NOT NULL DEFAULT '',
  target_lang TEXT NOT NULL DEFAULT '',
  model_id TEXT NOT NULL DEFAULT '',
  distribution TEXT NOT NULL DEFAULT '',
  engine TEXT NOT NULL DEFAULT '',
  keep_audio INTEGER NOT NULL DEFAULT 0,
  has_audio INTEGER NOT NULL DEFAULT 0,
  retranscribe_completed_at TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_tasks_created_at ON tasks(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_tasks_description ON tasks(description);
CREATE INDEX IF NOT EXISTS idx_tasks_task_id ON tasks(task_id);
CREATE INDEX IF NOT EXISTS idx_tasks_audio_source ON tasks(audio_source);
CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status);
CREATE INDEX IF NOT EXISTS idx_tasks_source_created ON tasks(audio_source, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_tasks_system_audio_created ON tasks(created_at DESC, audio_source)
  WHERE audio_source IN ('loopback', 'screencapture');
)SQL";
// The two indexes after the first five let a filtered page walk an index in
// page order instead of sorting every kept row: one source with its tasks by
// time, and both system-audio sources in one time order (the filter that
// treats them as one).

const char* const kColumns[] = {"task_id",      "description",  "created_at", "ended_at",
                                "duration",     "status",       "result_count", "audio_source",
                                "source_lang",  "target_lang",  "model_id",   "distribution",
                                "engine",       "keep_audio",   "has_audio",  "retranscribe_completed_at",
                                "updated_at"};
constexpr int kColumnCount = 17;

constexpr const char* kUpsert =
    "INSERT INTO tasks (task_id, description, created_at, ended_at, duration, status, result_count, "
    "audio_source, source_lang, target_lang, model_id, distribution, engine, keep_audio, has_audio, "
    "retranscribe_completed_at, updated_at) VALUES (:task_id, :description, :created_at, :ended_at, "
    ":duration, :status, :result_count, :audio_source, :source_lang, :target_lang, :model_id, "
    ":distribution, :engine, :keep_audio, :has_audio, :retranscribe_completed_at, :updated_at) "
    "ON CONFLICT(task_id) DO UPDATE SET description = excluded.description, created_at = "
    "excluded.created_at, ended_at = excluded.ended_at, duration = excluded.duration, status = "
    "excluded.status, result_count = excluded.result_count, audio_source = excluded.audio_source, "
    "source_lang = excluded.source_lang, target_lang = excluded.target_lang, model_id = "
    "excluded.model_id, distribution = excluded.distribution, engine = excluded.engine, keep_audio = "
    "excluded.keep_audio, has_audio = excluded.has_audio, retranscribe_completed_at = "
    "excluded.retranscribe_completed_at, updated_at = excluded.updated_at";

// A database error; `corrupt` marks a file SQLite cannot use as a database.
class DbError : public RuntimeError {
 public:
  DbError(const std::string& message, int code) : RuntimeError(message), code_(code) {}
  bool corrupt() const { return code_ == SQLITE_CORRUPT || code_ == SQLITE_NOTADB; }

 private:
  int code_;
};

[[noreturn]] void throw_db(sqlite3* db, int rc, const std::string& what) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw DbError("任务索引数据库错误 (" + what + "): " + std::string(msg ? msg : "?"),
                db ? sqlite3_extended_errcode(db) & 0xff : rc & 0xff);
}

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Page cache of the kept connection, in KiB (SQLite's negative form): room
// for the time and source indexes of 100,000 tasks, so paging and counting
// read memory instead of the file. Pages are taken only as they are read.
constexpr int kCacheKiB = 16384;

class Connection {
 public:
  explicit Connection(const fs::path& path) {
    // SQLite opens the path itself: what is no regular file there (a FIFO
    // would hold every read for good, a link to /dev/zero reads as a damaged
    // file that would be moved aside) is refused before it does.
    if (is_non_regular_file(path)) throw NotRegularFileError(path);
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.string().c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) throw_db(raw, rc, "open");
    sqlite3_busy_timeout(raw, 5000);
    // The index is a cache of the task folders: with WAL, NORMAL keeps the file
    // whole through a crash and spares a disk flush per task written.
    sqlite3_exec(raw, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    std::string cache = "PRAGMA cache_size=-" + std::to_string(kCacheKiB);
    sqlite3_exec(raw, cache.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3* get() { return db_.get(); }

  void exec(const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &err);
    if (err) sqlite3_free(err);
    if (rc != SQLITE_OK) throw_db(db_.get(), rc, "exec");
  }
  StmtPtr prepare(const std::string& sql, unsigned flags = 0) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v3(db_.get(), sql.c_str(), static_cast<int>(sql.size()), flags, &st, nullptr);
    if (rc != SQLITE_OK) throw_db(db_.get(), rc, "prepare");
    return StmtPtr(st);
  }

 private:
  std::unique_ptr<sqlite3, DbCloser> db_;
};

// One operation's transaction on the kept connection: whatever is still open
// when the operation leaves, by an error or without committing, is rolled back
// so the next operation starts clean.
class Transaction {
 public:
  Transaction(Connection& c, const char* begin_sql) : c_(c), begin_sql_(begin_sql) { begin(); }
  ~Transaction() {
    if (!sqlite3_get_autocommit(c_.get())) sqlite3_exec(c_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void begin() { c_.exec(begin_sql_); }
  void commit() { c_.exec("COMMIT"); }

 private:
  Connection& c_;
  const char* begin_sql_;
};

// One use of a kept statement: reset and unbound when it leaves scope, so it
// holds no read snapshot and no value past the operation.
class StmtUse {
 public:
  explicit StmtUse(sqlite3_stmt* st) : st_(st) {}
  ~StmtUse() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  StmtUse(const StmtUse&) = delete;
  StmtUse& operator=(const StmtUse&) = delete;
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_;
};

void bind_value(Connection& c, sqlite3_stmt* st, int index, const Json& v) {
  int rc;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    rc = sqlite3_bind_text(st, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  } else if (v.is_number_float()) {
    rc = sqlite3_bind_double(st, index, v.get<double>());
  } else if (v.is_number_integer()) {
    rc = sqlite3_bind_int64(st, index, v.get<long long>());
  } else if (v.is_boolean()) {
    rc = sqlite3_bind_int64(st, index, v.get<bool>() ? 1 : 0);
  } else {
    rc = sqlite3_bind_null(st, index);
  }
  if (rc != SQLITE_OK) throw_db(c.get(), rc, "bind");
}

// Steps a statement that returns no rows.
void run(Connection& c, sqlite3_stmt* st) {
  int rc = sqlite3_step(st);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw_db(c.get(), rc, "step");
}

Json column_value(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return Json(static_cast<long long>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT: return Json(sqlite3_column_double(st, i));
    case SQLITE_NULL: return Json();
    default: {
      const unsigned char* t = sqlite3_column_text(st, i);
      int n = sqlite3_column_bytes(st, i);
      return Json(std::string(reinterpret_cast<const char*>(t ? t : reinterpret_cast<const unsigned char*>("")),
                              static_cast<size_t>(n)));
    }
  }
}

// A value is "empty" in a row when missing, NULL, "" or the number 0.
bool row_empty(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return true;
  if (it->is_string()) return it->get_ref<const std::string&>().empty();
  if (it->is_number()) return it->get<double>() == 0.0;
  return false;
}

std::string row_text(const Json& row, const char* key, const std::string& fallback = "") {
  if (row_empty(row, key)) return fallback;
  const Json& v = row.at(key);
  if (v.is_string()) return v.get<std::string>();
  return dump_json(v, -1);
}

bool row_truth(const Json& row, const char* key) { return !row_empty(row, key); }

std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return dump_json(v, -1);
}

const Json& first_non_empty(const Json& data, const char* a, const char* b) {
  static const Json kNull;
  auto ia = data.find(a);
  if (ia != data.end() && !is_empty(*ia)) return *ia;
  if (b) {
    auto ib = data.find(b);
    if (ib != data.end() && !is_empty(*ib)) return *ib;
  }
  return kNull;
}

// Decimal number text: sign, digits with at most one point, an optional
// exponent. No hexadecimal, no "inf" or "nan".
bool is_decimal_text(const std::string& t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t digits = 0;
  bool point = false;
  for (; i < t.size(); ++i) {
    if (t[i] >= '0' && t[i] <= '9') {
      ++digits;
    } else if (t[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_digits = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

double to_real(const Json& v, const char* key) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    std::string t = strip_white_space(s);
    if (is_decimal_text(t)) {
      // from_chars reads the C form whatever the process locale says.
      const char* first = t.data() + (t[0] == '+' ? 1 : 0);
      double d = 0.0;
      auto [end, ec] = std::from_chars(first, t.data() + t.size(), d);
      if (ec == std::errc() && end == t.data() + t.size() && std::isfinite(d)) return d;
    }
  }
  throw ValueError(std::string(key) + " 不是数字: " + text_of(v));
}

long long to_integer(const Json& v, const char* key) {
  // A JSON truth value is no count.
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<long long>(std::trunc(d));
  } else if (v.is_string()) {
    std::string t = strip_white_space(v.get_ref<const std::string&>());
    if (!t.empty()) {
      char* end = nullptr;
      errno = 0;
      long long n = std::strtoll(t.c_str(), &end, 10);
      if (end && *end == '\0' && errno == 0) return n;
    }
  }
  throw ValueError(std::string(key) + " 不是整数: " + text_of(v));
}

void bind_record(Connection& c, sqlite3_stmt* st, const Json& record) {
  for (int i = 0; i < kColumnCount; ++i) {
    std::string name = std::string(":") + kColumns[i];
    bind_value(c, st, sqlite3_bind_parameter_index(st, name.c_str()), record.at(kColumns[i]));
  }
}

// Rows of a rebuild are committed in batches: a commit per task would cost a
// WAL frame and a connection per folder, a single transaction would lose every
// row already read when the scan fails late.
constexpr int kRebuildBatch = 256;

bool is_corrupt(const std::exception& e) {
  auto* db = dynamic_cast<const DbError*>(&e);
  return db && db->corrupt();
}

constexpr const char* kSelectColumns =
    "SELECT task_id, description, created_at, ended_at, duration, status, result_count, audio_source, "
    "source_lang, target_lang, model_id, distribution, engine, keep_audio, has_audio, "
    "retranscribe_completed_at, updated_at FROM tasks";

void bind_all(Connection& c, sqlite3_stmt* st, const std::vector<Json>& params) {
  int n = 1;
  for (const auto& p : params) bind_value(c, st, n++, p);
}

// Which file a path names now (device and inode); none when it names nothing.
// On Windows an open database file cannot be deleted or replaced, so the path
// always names the open file.
using FileIdentity = std::optional<std::pair<unsigned long long, unsigned long long>>;
FileIdentity file_identity(const fs::path& path) {
#ifndef _WIN32
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
#else
  (void)path;
  return std::make_pair(0ULL, 0ULL);
#endif
}

// Totals of this many filters at most are kept; more are counted afresh.
constexpr size_t kMaxCachedTotals = 64;
// Id lists of this many text searches at most are kept (8 bytes a match).
constexpr size_t kMaxSearchLists = 4;
// A text search walked in time order looks up every row it passes to test its
// text (about 2 us a row); past this many rows one pass over the table and a
// sort of the matches cost less.
constexpr long long kSearchWalkRows = 4096;

}  // namespace

namespace internal {

std::string TaskFilter::total_key() const {
  // Each part is cut off by a byte no bound value can hold unescaped.
  std::string key = threshold.empty() ? "-" : "t";
  key += '\x1f';
  key += std::to_string(static_cast<int>(source));
  key += '\x1f';
  key += std::to_string(source_value.size()) + ':' + source_value;
  key += '\x1f';
  key += pattern;
  return key;
}

TaskFilter make_task_filter(const std::string& threshold, const std::string& audio_source,
                            const std::string& search_text) {
  TaskFilter f;
  f.threshold = threshold;
  if (!audio_source.empty() && audio_source != "all") {
    if (audio_source == "loopback" || audio_source == "screencapture") {
      f.source = TaskFilter::Source::kSystemAudio;
    } else {
      f.source = TaskFilter::Source::kExact;
      f.source_value = audio_source;
    }
  }
  std::string keyword = strip_white_space(search_text);
  if (!keyword.empty()) f.pattern = "%" + keyword + "%";
  return f;
}

namespace {

// FROM and WHERE for the filter; the clauses come in a fixed order (time,
// source, text) and are fixed texts: every outside value is a bound parameter.
// `time_clause` replaces the threshold's clause; its values are already in
// `params`.
std::string from_where(const TaskFilter& f, const char* time_clause, std::vector<Json>& params,
                       bool table_pass = false, bool by_key = false) {
  std::vector<std::string> clauses;
  if (time_clause) clauses.emplace_back(time_clause);
  switch (f.source) {
    case TaskFilter::Source::kSystemAudio:
      clauses.emplace_back("audio_source IN ('loopback', 'screencapture')");
      break;
    case TaskFilter::Source::kExact:
      clauses.emplace_back("audio_source = ?");
      params.emplace_back(f.source_value);
      break;
    case TaskFilter::Source::kAny:
      break;
  }
  if (!f.pattern.empty()) {
    clauses.emplace_back("(description LIKE ? OR task_id LIKE ?)");
    params.emplace_back(f.pattern);
    params.emplace_back(f.pattern);
  }
  // Without statistics the planner would take the plain source index for the
  // two system-audio sources and sort every kept row; the partial index holds
  // exactly those rows in time order.
  std::string sql = by_key       ? " FROM tasks"
                   : table_pass ? " FROM tasks NOT INDEXED"
                   : f.source == TaskFilter::Source::kSystemAudio
                       ? " FROM tasks INDEXED BY idx_tasks_system_audio_created"
                       : " FROM tasks";
  for (size_t i = 0; i < clauses.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + clauses[i];
  return sql;
}

TaskStatement with_threshold(const TaskFilter& f, const char* head, const char* tail, bool table_pass = false) {
  TaskStatement s;
  const char* time_clause = nullptr;
  if (!f.threshold.empty()) {
    time_clause = "created_at >= ?";
    s.params.emplace_back(f.threshold);
  }
  s.sql = head + from_where(f, time_clause, s.params, table_pass) + tail;
  return s;
}

}  // namespace

TaskStatement task_count_statement(const TaskFilter& filter, bool table_pass) {
  return with_threshold(filter, "SELECT COUNT(*)", "", table_pass);
}

TaskStatement task_member_statement(const TaskFilter& filter, const std::string& task_id) {
  TaskStatement s;
  // The row is found by its key; the filter only tests it.
  std::string clause = "task_id = ?";
  s.params.emplace_back(task_id);
  if (!filter.threshold.empty()) {
    clause += " AND created_at >= ?";
    s.params.emplace_back(filter.threshold);
  }
  s.sql = "SELECT COUNT(*)" + from_where(filter, clause.c_str(), s.params, false, true);
  return s;
}

TaskStatement task_count_before_statement(const TaskFilter& filter, long long limit) {
  TaskStatement s;
  s.params.emplace_back(filter.threshold);
  s.sql = "SELECT COUNT(*) FROM (SELECT 1" + from_where(filter, "created_at < ?", s.params) + " LIMIT ?)";
  s.params.emplace_back(limit);
  return s;
}

TaskStatement task_count_between_statement(const TaskFilter& filter, const std::string& lower,
                                           const std::string& upper) {
  TaskStatement s;
  s.params.emplace_back(lower);
  s.params.emplace_back(upper);
  s.sql = "SELECT COUNT(*)" + from_where(filter, "created_at >= ? AND created_at < ?", s.params);
  return s;
}

TaskStatement task_ids_statement(const TaskFilter& filter, bool from_end) {
  // The order is total, so a page read from either end is the same page. Rows
  // of equal created_at follow the order of the index that serves the filter
  // (the system-audio index holds the source before the row id).
  const bool system = filter.source == TaskFilter::Source::kSystemAudio;
  if (from_end) {
    // Oldest first the time bound is where the walk starts, so it costs nothing per row.
    return with_threshold(filter, "SELECT rowid",
                          system ? " ORDER BY created_at, audio_source DESC, rowid DESC LIMIT ? OFFSET ?"
                                 : " ORDER BY created_at, rowid DESC LIMIT ? OFFSET ?");
  }
  // Newest first, the rows inside the time bound come before all others, so
  // the bound is left out: a page that ends within the bounded total is the
  // same page, and the walk skips rows without comparing each one's time.
  TaskStatement s;
  s.sql = "SELECT rowid" + from_where(filter, nullptr, s.params) +
          (system ? " ORDER BY created_at DESC, audio_source, rowid LIMIT ? OFFSET ?"
                  : " ORDER BY created_at DESC, rowid LIMIT ? OFFSET ?");
  return s;
}

TaskStatement task_match_ids_statement(const TaskFilter& filter) {
  TaskStatement s;
  s.sql = "SELECT rowid" + from_where(filter, nullptr, s.params, true) +
          (filter.source == TaskFilter::Source::kSystemAudio ? " ORDER BY created_at DESC, audio_source, rowid"
                                                             : " ORDER BY created_at DESC, rowid");
  return s;
}

}  // namespace internal

using internal::TaskFilter;
using internal::TaskStatement;

struct TaskIndexStore::Db {
  explicit Db(const fs::path& path) : conn(path) {}

  // The kept statement of this text, prepared on first use.
  sqlite3_stmt* statement(const std::string& sql) {
    auto it = statements.find(sql);
    if (it == statements.end()) it = statements.emplace(sql, conn.prepare(sql, SQLITE_PREPARE_PERSISTENT)).first;
    return it->second.get();
  }

  long long count(const TaskStatement& s) {
    StmtUse st(statement(s.sql));
    bind_all(conn, st.get(), s.params);
    int rc = sqlite3_step(st.get());
    if (rc != SQLITE_ROW) throw_db(conn.get(), rc, "count");
    return sqlite3_column_int64(st.get(), 0);
  }

  // Inside a read transaction: forgets the kept totals when the file changed
  // since they were counted, through this connection (its change counter) or
  // any other (the file's data version). The data version read here is that
  // of the transaction's snapshot.
  void check_totals() {
    long long version;
    {
      StmtUse st(statement("PRAGMA data_version"));
      int rc = sqlite3_step(st.get());
      if (rc != SQLITE_ROW) throw_db(conn.get(), rc, "data_version");
      version = sqlite3_column_int64(st.get(), 0);
    }
    sqlite3_int64 changes = sqlite3_total_changes64(conn.get());
    if (version != data_version || changes != total_changes) {
      forget();
      data_version = version;
      total_changes = changes;
    }
  }

  // Rows the filter keeps, in the current read transaction.
  long long total(const TaskFilter& f) {
    std::string key = f.total_key();
    auto it = totals.find(key);
    if (it != totals.end() && it->second.threshold == f.threshold) return it->second.count;
    long long n;
    if (it != totals.end()) {
      // Same filter, the time bound moved with the clock: only rows between
      // the old and the new bound change the total.
      const std::string& old = it->second.threshold;
      const bool later = f.threshold > old;
      long long moved = count(task_count_between_statement(f, later ? old : f.threshold, later ? f.threshold : old));
      n = it->second.count + (later ? -moved : moved);
    } else if (!f.pattern.empty()) {
      // An index hands over every row of the time range and source, each then
      // looked up for its text; past a few thousand, one pass over the table
      // costs less.
      TaskFilter by_index = f;
      by_index.pattern.clear();
      n = count(task_count_statement(f, total(by_index) > kSearchWalkRows));
    } else if (!f.threshold.empty() && f.source == TaskFilter::Source::kAny) {
      // With no other filter the unbounded total is SQLite's quick count of
      // the table, and a wide range ("year") holds most of it: the rows before
      // the bound are counted instead while they are at most half.
      TaskFilter unbounded = f;
      unbounded.threshold.clear();
      const long long all = total(unbounded);
      const long long half = all / 2 + 1;
      const long long before = count(task_count_before_statement(f, half));
      n = before < half ? all - before : count(task_count_statement(f));
    } else {
      n = count(task_count_statement(f));
    }
    if (totals.size() >= kMaxCachedTotals) totals.clear();
    totals[key] = CachedTotal{f.threshold, n};
    return n;
  }

  // What was counted or listed no longer holds once the table changes.
  void forget() {
    totals.clear();
    match_ids.clear();
  }

  // The kept ids of a text search's matches, newest first, the time bound left
  // out; null when not listed.
  const std::vector<sqlite3_int64>* listed_matches(const TaskFilter& f) {
    TaskFilter unbounded = f;
    unbounded.threshold.clear();
    auto it = match_ids.find(unbounded.total_key());
    return it == match_ids.end() ? nullptr : &it->second;
  }

  // Lists them first when they are not kept.
  const std::vector<sqlite3_int64>& matches(const TaskFilter& f) {
    if (const auto* kept = listed_matches(f)) return *kept;
    TaskFilter unbounded = f;
    unbounded.threshold.clear();
    std::vector<sqlite3_int64> ids;
    {
      TaskStatement s = internal::task_match_ids_statement(unbounded);
      StmtUse st(statement(s.sql));
      bind_all(conn, st.get(), s.params);
      int rc;
      while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st.get(), 0));
      if (rc != SQLITE_DONE) throw_db(conn.get(), rc, "search");
    }
    if (match_ids.size() >= kMaxSearchLists) match_ids.clear();
    return match_ids[unbounded.total_key()] = std::move(ids);
  }

  struct CachedTotal {
    std::string threshold;
    long long count = 0;
  };

  Connection conn;
  FileIdentity opened;  // the file the connection has open
  // Declared after the connection: finalised before it closes.
  std::unordered_map<std::string, StmtPtr> statements;
  std::unordered_map<std::string, CachedTotal> totals;  // by TaskFilter::total_key()
  // Text searches' matches by the total_key() of the filter without its time bound.
  std::unordered_map<std::string, std::vector<sqlite3_int64>> match_ids;
  long long data_version = -1;
  sqlite3_int64 total_changes = -1;
};

std::string format_model_label(const Json& config) {
  std::string model = config.value("model_id", std::string());
  std::string dist = config.value("distribution", std::string());
  if (model.empty()) return "";
  return dist.empty() ? model : model + " (" + dist + ")";
}

TaskIndexStore::TaskIndexStore(TaskIndexOptions options)
    : db_path_(options.db_path.empty() ? get_runtime_file("tasks.db") : options.db_path),
      output_dir_(options.output_dir.empty() ? fs::path(get_output_dir()) : options.output_dir),
      clock_(options.clock ? *options.clock : system_clock()) {
  std::error_code ec;
  fs::path parent = db_path_.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) throw FileSystemError("无法创建目录: " + parent.string() + ": " + ec.message());
  }
}

TaskIndexStore::~TaskIndexStore() = default;

TaskIndexStore::Db& TaskIndexStore::_connect() {
  // A file deleted or replaced behind the program is let go: like a fresh
  // connection, the next statement sees what the path names now, never the
  // old file's rows, and no write goes to a file that is gone.
  FileIdentity now = file_identity(db_path_);
  if (db_ && (!now || now != db_->opened)) close_db();
  if (!db_) {
    db_ = std::make_unique<Db>(db_path_);
    db_->opened = file_identity(db_path_);
  }
  return *db_;
}

void TaskIndexStore::close_db() { db_.reset(); }

std::string TaskIndexStore::_now_iso() const { return local_iso(clock_.now()); }

void TaskIndexStore::ensure_initialized() {
  if (initialized_.load()) return;
  {
    std::unique_lock<std::mutex> lk(init_lock_);
    if (initialized_.load()) return;
    if (initializing_) {
      ready_cv_.wait(lk, [this] { return ready_; });
      return;
    }
    initializing_ = true;
    ready_ = false;
  }
  std::exception_ptr error;
  try {
    rebuild();
    initialized_.store(true);
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> lk(init_lock_);
    initializing_ = false;
    ready_ = true;
  }
  ready_cv_.notify_all();
  if (error) std::rethrow_exception(error);
}

void TaskIndexStore::_ensure_schema() {
  Connection& c = _connect().conn;
  // WAL lets the interface thread read while a worker writes; it stays set in
  // the file once switched on.
  {
    auto st = c.prepare("PRAGMA journal_mode=WAL");
    run(c, st.get());
  }
  {
    Transaction tx(c, "BEGIN");
    c.exec(kSchema);
    tx.commit();
  }
  // A damaged file may still open and accept the script; a quick check finds it.
  auto st = c.prepare("PRAGMA quick_check(1)");
  int rc = sqlite3_step(st.get());
  if (rc != SQLITE_ROW) throw_db(c.get(), rc, "quick_check");
  std::string verdict = column_value(st.get(), 0).get<std::string>();
  if (verdict != "ok") throw DbError("任务索引数据库损坏: " + verdict, SQLITE_CORRUPT);
}

void TaskIndexStore::rebuild() {
  std::lock_guard<std::recursive_mutex> lk(lock_);
  try {
    _ensure_schema();
  } catch (const std::exception& e) {
    if (!is_corrupt(e)) throw;
    // The folders are the truth: keep the damaged file for inspection and start anew.
    close_db();
    fs::path aside = db_path_;
    aside += ".corrupt-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                              clock_.now().time_since_epoch()).count());
    std::error_code ec;
    fs::rename(db_path_, aside, ec);
    if (ec) throw FileSystemError("无法移走损坏的任务索引: " + db_path_.string() + ": " + ec.message());
    for (const char* side : {"-wal", "-shm"}) {
      fs::path p = db_path_;
      p += side;
      fs::path q = aside;
      q += side;
      if (fs::exists(p, ec)) fs::rename(p, q, ec);
    }
    logger().warning("任务索引数据库损坏，已移至 %s 并重建", aside.string());
    _ensure_schema();
  }
  size_t count = 0;
  {
    std::error_code ec;
    fs::create_directories(output_dir_, ec);
    if (ec) throw FileSystemError("无法创建目录: " + output_dir_.string() + ": " + ec.message());
    std::set<std::string> seen;
    std::vector<std::string> renamed;
    fs::directory_iterator it(output_dir_, ec);
    if (ec) throw FileSystemError("无法列出目录: " + output_dir_.string() + ": " + ec.message());
    Db& d = _connect();
    d.forget();
    Connection& writer = d.conn;
    sqlite3_stmt* upsert = d.statement(kUpsert);
    int pending = 0;
    Transaction tx(writer, "BEGIN IMMEDIATE");
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) throw FileSystemError("无法列出目录: " + output_dir_.string() + ": " + ec.message());
      const fs::directory_entry& entry = *it;
      std::string name = entry.path().filename().string();
      std::error_code type_ec;
      if (!entry.is_directory(type_ec)) continue;
      // A folder without a state file is no task: passed over without a word.
      fs::path session = entry.path() / "session.json";
      if (!fs::is_regular_file(session, type_ec)) continue;
      // Listed only what the task list can open, describe and delete.
      if (!task_folder(output_dir_, name)) {
        logger().warning("重建任务索引时跳过任务 %s: 名称无效、是符号链接或不在输出目录内", name);
        continue;
      }
      try {
        Json data = _load_session_data(session);
        if (name_state_by_folder(data, name)) renamed.push_back(name);
        Json record = _normalize_task_payload(data, name);
        if (record.empty()) continue;
        seen.insert(record["task_id"].get<std::string>());
        StmtUse use(upsert);
        bind_record(writer, upsert, record);
        run(writer, upsert);
      } catch (const std::exception& e) {
        if (is_corrupt(e)) throw;
        logger().warning("重建任务索引时跳过任务 %s: %s", name, std::string(e.what()));
      }
      if (++pending >= kRebuildBatch) {
        tx.commit();
        tx.begin();
        pending = 0;
      }
    }
    tx.commit();
    if (!renamed.empty()) logger().warning("%s", renamed_folders_note(renamed));
    // The deletion pass is one transaction of its own.
    Connection& c = writer;
    tx.begin();
    std::vector<std::string> stale;
    {
      StmtUse st(d.statement("SELECT task_id FROM tasks"));
      int rc;
      while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        std::string id = text_of(column_value(st.get(), 0));
        if (!seen.count(id)) stale.push_back(id);
      }
      if (rc != SQLITE_DONE) throw_db(c.get(), rc, "select");
    }
    if (!stale.empty()) {
      sqlite3_stmt* del = d.statement("DELETE FROM tasks WHERE task_id = ?");
      for (const auto& id : stale) {
        StmtUse use(del);
        bind_value(c, del, 1, Json(id));
        run(c, del);
      }
    }
    if (seen.empty()) c.exec("DELETE FROM tasks");
    tx.commit();
    count = seen.size();
  }
  logger().info("任务索引重建完成，共索引 %s 个任务", std::to_string(count));
}

void TaskIndexStore::_upsert_task_payload(const Json& record) {
  std::lock_guard<std::recursive_mutex> lk(lock_);
  Db& d = _connect();
  d.forget();
  StmtUse st(d.statement(kUpsert));
  bind_record(d.conn, st.get(), record);
  run(d.conn, st.get());  // autocommit: the statement is its own transaction
}

void TaskIndexStore::upsert_task(const Json& task_data) {
  ensure_initialized();
  Json record = _normalize_task_payload(task_data);
  if (record.empty()) return;
  _upsert_task_payload(record);
}

bool TaskIndexStore::refresh_task_from_disk(const std::string& task_id) {
  ensure_initialized();
  // Only a plain name names a folder: "", ".", "..", a path or a link never
  // reach the file system.
  const std::optional<fs::path> folder = task_folder(output_dir_, task_id);
  if (!folder) {
    remove_task(task_id);
    return false;
  }
  fs::path session = *folder / "session.json";
  if (!fs::is_regular_file(session)) {
    remove_task(task_id);
    return false;
  }
  Json data = _load_session_data(session);
  if (name_state_by_folder(data, task_id)) logger().info("%s", renamed_folders_note({task_id}));
  Json record = _normalize_task_payload(data, task_id);
  if (record.empty()) {
    remove_task(task_id);
    return false;
  }
  _upsert_task_payload(record);
  return true;
}

void TaskIndexStore::update_description(const std::string& task_id, const std::string& description) {
  ensure_initialized();
  std::lock_guard<std::recursive_mutex> lk(lock_);
  Db& d = _connect();
  d.forget();
  StmtUse st(d.statement("UPDATE tasks SET description = ?, updated_at = ? WHERE task_id = ?"));
  bind_value(d.conn, st.get(), 1, Json(description));
  bind_value(d.conn, st.get(), 2, Json(_now_iso()));
  bind_value(d.conn, st.get(), 3, Json(task_id));
  run(d.conn, st.get());
}

void TaskIndexStore::remove_task(const std::string& task_id) {
  ensure_initialized();
  std::lock_guard<std::recursive_mutex> lk(lock_);
  Db& d = _connect();
  d.forget();
  StmtUse st(d.statement("DELETE FROM tasks WHERE task_id = ?"));
  bind_value(d.conn, st.get(), 1, Json(task_id));
  run(d.conn, st.get());
}

Json TaskIndexStore::_load_session_data(const fs::path& session_path) {
  Json data = read_json_file(session_path);
  if (!data.is_object()) throw TypeError("任务状态文件不是 JSON 对象: " + session_path.string());
  return data;
}

Json TaskIndexStore::_normalize_task_payload(const Json& task_data, const std::string& fallback_task_id) const {
  if (!task_data.is_object()) throw TypeError("任务数据不是 JSON 对象");
  Json config = Json::object();
  if (auto it = task_data.find("config"); it != task_data.end() && !is_empty(*it)) {
    if (!it->is_object()) throw TypeError("config 不是字典");
    config = *it;
  }
  std::string task_id = text_of(first_non_empty(task_data, "task_id", "taskId"));
  if (task_id.empty()) task_id = fallback_task_id;
  if (task_id.empty()) return Json::object();

  auto config_text = [&](const char* key) {
    auto it = config.find(key);
    return (it == config.end() || is_empty(*it)) ? std::string() : text_of(*it);
  };
  auto plain = [&](const char* key) -> const Json& { return first_non_empty(task_data, key, nullptr); };

  Json record = Json::object();
  record["task_id"] = task_id;
  record["description"] = text_of(plain("description"));
  record["created_at"] = text_of(first_non_empty(task_data, "created_at", "createdAt"));
  record["ended_at"] = text_of(first_non_empty(task_data, "ended_at", "endedAt"));
  const Json& duration = plain("duration");
  record["duration"] = duration.is_null() ? 0.0 : to_real(duration, "duration");
  std::string status = text_of(plain("status"));
  record["status"] = status.empty() ? std::string("unknown") : status;
  const Json& rc = first_non_empty(task_data, "result_count", "resultCount");
  record["result_count"] = rc.is_null() ? 0LL : to_integer(rc, "result_count");
  for (const char* key : {"audio_source", "source_lang", "target_lang", "model_id", "distribution", "engine"})
    record[key] = config_text(key);
  auto ka = config.find("keep_audio");
  record["keep_audio"] = (ka != config.end() && !is_empty(*ka)) ? 1 : 0;
  record["has_audio"] = first_non_empty(task_data, "audio_file", "audioFile").is_null() ? 0 : 1;
  std::string completed;
  const Json& rs = first_non_empty(task_data, "retranscribe_status", "retranscribeStatus");
  if (!rs.is_null()) {
    if (!rs.is_object()) throw TypeError("retranscribe_status 不是字典");
    auto it = rs.find("completed_at");
    if (it != rs.end() && !is_empty(*it)) completed = text_of(*it);
  }
  record["retranscribe_completed_at"] = completed;
  record["updated_at"] = _now_iso();
  return record;
}

std::string TaskIndexStore::_build_time_threshold(const std::string& time_range) const {
  int span = 0;
  if (time_range == "week") span = 7;
  else if (time_range == "month") span = 30;
  else if (time_range == "year") span = 365;
  else return "";
  // Days are counted on the local calendar, as the stored times are written:
  // across a change to or from summer time the bound keeps the time of day
  // (hours subtracted from the instant would move it by an hour).
  const std::string now = local_iso(clock_.now());  // "YYYY-MM-DDTHH:MM:SS[.ffffff]"
  using namespace std::chrono;
  const year_month_day today{year{std::stoi(now.substr(0, 4))}, month{static_cast<unsigned>(std::stoi(now.substr(5, 2)))},
                             day{static_cast<unsigned>(std::stoi(now.substr(8, 2)))}};
  const year_month_day then{sys_days{today} - days{span}};
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(then.year()),
                static_cast<unsigned>(then.month()), static_cast<unsigned>(then.day()));
  return date + now.substr(10);
}

Json TaskIndexStore::_row_to_task_summary(const Json& row) {
  Json config = Json::object();
  for (const char* key : {"audio_source", "source_lang", "target_lang", "model_id", "distribution", "engine"})
    config[key] = row_text(row, key);
  config["keep_audio"] = row_truth(row, "keep_audio");

  Json item = Json::object();
  item["taskId"] = row_text(row, "task_id");
  item["description"] = row_text(row, "description");
  item["createdAt"] = row_text(row, "created_at");
  item["endedAt"] = row_text(row, "ended_at");
  double duration = 0.0;
  if (!row_empty(row, "duration") && row.at("duration").is_number()) duration = row.at("duration").get<double>();
  item["duration"] = duration;
  item["status"] = row_text(row, "status", "unknown");
  long long rc = 0;
  if (!row_empty(row, "result_count") && row.at("result_count").is_number())
    rc = static_cast<long long>(row.at("result_count").get<double>());
  item["resultCount"] = rc;
  item["audioSource"] = config["audio_source"];
  item["sourceLang"] = config["source_lang"];
  item["targetLang"] = config["target_lang"];
  item["modelId"] = config["model_id"];
  item["distribution"] = config["distribution"];
  item["engine"] = config["engine"];
  item["keepAudio"] = config["keep_audio"];
  item["hasAudio"] = row_truth(row, "has_audio");
  item["retranscribeCompletedAt"] = row_text(row, "retranscribe_completed_at");
  item["modelDisplayName"] = format_model_label(config);
  item["config"] = config;
  return item;
}

bool TaskIndexStore::task_in_list(const std::string& time_range, const std::string& audio_source,
                                  const std::string& search_text, const std::string& task_id) {
  ensure_initialized();
  const TaskFilter filter = internal::make_task_filter(_build_time_threshold(time_range), audio_source, search_text);
  const TaskStatement s = internal::task_member_statement(filter, task_id);
  std::lock_guard<std::recursive_mutex> lk(lock_);
  return _connect().count(s) > 0;
}

Json TaskIndexStore::query_tasks(const std::string& time_range, const std::string& audio_source,
                                 const std::string& search_text, long long page, long long page_size) {
  ensure_initialized();
  long long normalized_page = std::max(1LL, page == 0 ? 1LL : page);
  long long size = std::max(1LL, page_size == 0 ? static_cast<long long>(TASK_LIST_PAGE_SIZE_DEFAULT) : page_size);

  const TaskFilter filter = internal::make_task_filter(_build_time_threshold(time_range), audio_source, search_text);

  long long total = 0, total_pages = 1, current_page = 1;
  std::vector<Json> rows;
  {
    std::lock_guard<std::recursive_mutex> lk(lock_);
    Db& d = _connect();
    // The total and the page read one snapshot.
    Transaction tx(d.conn, "BEGIN");
    d.check_totals();
    total = d.total(filter);
    total_pages = std::max(1LL, (total + size - 1) / size);
    current_page = std::min(normalized_page, total_pages);
    const long long offset = (current_page - 1) * size;
    const long long on_page = std::clamp(total - offset, 0LL, size);
    if (on_page > 0) {
      // OFFSET walks every row it skips, so a page past the middle is read
      // from the oldest end in reverse order and turned round.
      const long long from_end_skip = total - offset - on_page;
      const bool from_end = from_end_skip < offset;
      std::vector<sqlite3_int64> ids;
      ids.reserve(static_cast<size_t>(on_page));
      const std::vector<sqlite3_int64>* listed = nullptr;
      if (!filter.pattern.empty()) {
        listed = d.listed_matches(filter);
        if (!listed) {
          // Rows a walk would pass, taking the matches as spread evenly over
          // the rows of the time range and source.
          TaskFilter by_index = filter;
          by_index.pattern.clear();
          const long long walked = (std::min(offset, from_end_skip) + on_page) * d.total(by_index) / total;
          if (walked > kSearchWalkRows) listed = &d.matches(filter);
        }
        // The matches inside the time bound are the first of the list.
        if (listed && static_cast<size_t>(offset + on_page) > listed->size()) listed = nullptr;
      }
      if (listed) {
        ids.assign(listed->begin() + offset, listed->begin() + offset + on_page);
      } else {
        TaskStatement s = internal::task_ids_statement(filter, from_end);
        StmtUse st(d.statement(s.sql));
        bind_all(d.conn, st.get(), s.params);
        bind_value(d.conn, st.get(), static_cast<int>(s.params.size()) + 1, Json(on_page));
        bind_value(d.conn, st.get(), static_cast<int>(s.params.size()) + 2, Json(from_end ? from_end_skip : offset));
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st.get(), 0));
        if (rc != SQLITE_DONE) throw_db(d.conn.get(), rc, "page");
        if (from_end) std::reverse(ids.begin(), ids.end());
      }
      // Only the page's rows are read in full.
      sqlite3_stmt* by_id = d.statement(std::string(kSelectColumns) + " WHERE rowid = ?");
      for (sqlite3_int64 id : ids) {
        StmtUse st(by_id);
        if (int rc = sqlite3_bind_int64(by_id, 1, id); rc != SQLITE_OK) throw_db(d.conn.get(), rc, "bind");
        int rc = sqlite3_step(by_id);
        if (rc == SQLITE_DONE) throw DbError("任务索引数据库错误 (page row): 行已不存在", SQLITE_ERROR);
        if (rc != SQLITE_ROW) throw_db(d.conn.get(), rc, "page row");
        Json row = Json::object();
        for (int i = 0; i < kColumnCount; ++i) row[kColumns[i]] = column_value(by_id, i);
        rows.push_back(std::move(row));
      }
    }
    tx.commit();
  }
  Json items = Json::array();
  for (const auto& row : rows) items.push_back(_row_to_task_summary(row));
  Json result = Json::object();
  result["items"] = std::move(items);
  result["total"] = total;
  result["page"] = current_page;
  result["pageSize"] = size;
  result["totalPages"] = total_pages;
  return result;
}

}  // namespace sonara::gui

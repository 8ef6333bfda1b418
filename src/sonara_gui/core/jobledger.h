// The SQLite index of saved tasks ("tasks.db"), so the history view pages,
// filters and searches without reading every task folder.
//
//   TaskIndexStore store({.db_path = runtime / "tasks.db", .output_dir = runtime / "output"});
//   store.ensure_initialized();                 // one full build per process
//   Json page = store.query_tasks("week", "all", "abc", 1, 20);
//
// The index is a cache: the task folders under the output root, each with its
// session.json, are the truth. A rebuild makes the table match them; upserts,
// refreshes, description edits and removals keep it current in between. A
// database file that SQLite finds corrupt is moved aside ("tasks.db.corrupt-*")
// and built again from the folders.
//
// Every statement binds its values; no outside text ever becomes SQL. The file
// runs in WAL mode, so a reader is not held up by a writer on another thread.
// A task id names a folder only when it is one plain path component and the
// folder is no link (the task root's own rule, task_folder in jobbook.h).
//
// Threads: safe from any thread. All database work of one instance runs under
// its own re-entrant lock, on one connection the instance keeps open (its page
// cache and prepared statements serve every later call). Page totals are
// cached per filter until the file changes, by this instance or any other
// connection.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <atomic>

#include "common/clock.h"
#include "common/jsonio.h"

namespace sonara::gui {

inline constexpr int TASK_LIST_PAGE_SIZE_DEFAULT = 20;

// The label of a task's model from its config map (audio_source … keep_audio).
std::string format_model_label(const Json& config);

struct TaskIndexOptions {
  // Empty: "tasks.db" in the interface's runtime folder (get_runtime_file).
  std::filesystem::path db_path;
  // Empty: the engine's output root (get_output_dir). The task list passes
  // the interface's runtime output folder.
  std::filesystem::path output_dir;
  const Clock* clock = nullptr;      // null: the system clock (local time stamps)
};

class TaskIndexStore {
 public:
  // Creates the database file's folder; opens no database. Throws
  // FileSystemError when the folder cannot be made.
  explicit TaskIndexStore(TaskIndexOptions options = {});
  ~TaskIndexStore();
  TaskIndexStore(const TaskIndexStore&) = delete;
  TaskIndexStore& operator=(const TaskIndexStore&) = delete;

  const std::filesystem::path& db_path() const { return db_path_; }
  const std::filesystem::path& output_dir() const { return output_dir_; }

  // Runs the one-time build unless it succeeded before, or waits for the build
  // another thread runs. The caller that ran a failed build gets its error;
  // the next call builds again.
  void ensure_initialized();
  bool is_initialized() const { return initialized_.load(); }

  // Makes the table match the task folders (schema first; a corrupt file is
  // moved aside and started anew). A task folder that cannot be read is
  // logged and skipped.
  void rebuild();

  // Writes one task map (session.json content or a backend task map with
  // lowerCamelCase keys). A map without a task id is ignored.
  void upsert_task(const Json& task_data);
  // Re-reads one task folder into the table; false (and the row removed)
  // when the folder, its session.json or its id is missing or invalid. A
  // task read from its folder (here and in the rebuild) is indexed under the
  // folder's name, whatever id its session.json holds.
  bool refresh_task_from_disk(const std::string& task_id);
  // Sets the description exactly as given; a missing row is no error.
  void update_description(const std::string& task_id, const std::string& description);
  void remove_task(const std::string& task_id);

  // Whether the filter of query_tasks keeps the task `task_id` (on any page).
  bool task_in_list(const std::string& time_range, const std::string& audio_source, const std::string& search_text,
                    const std::string& task_id);
  // One page, newest first: {items, total, page, pageSize, totalPages}.
  Json query_tasks(const std::string& time_range, const std::string& audio_source,
                   const std::string& search_text, long long page, long long page_size);

  // The helpers below are the store's own steps, public for tests.
  // Normalised 17-value row of one task, or an empty object when it has no id.
  // Throws ValueError / TypeError for values of the wrong kind; a duration is
  // a number or decimal text ("12.5", "-3", "1e2"), not "0x10", "inf" or true,
  // a result count a number or integer text, not true.
  Json _normalize_task_payload(const Json& task_data, const std::string& fallback_task_id = "") const;
  // Lower bound of created_at for "week", "month", "year"; "" otherwise.
  std::string _build_time_threshold(const std::string& time_range) const;
  // TaskListItem of one row (a map from column name to value).
  static Json _row_to_task_summary(const Json& row);
  // Reads one session.json with the JSON reader's limits; throws TypeError
  // when its top level is not an object.
  static Json _load_session_data(const std::filesystem::path& session_path);

 private:
  struct Db;  // the open connection and what is cached with it

  // The instance's connection, opened on first use (and again when the file
  // was replaced); lock_ held.
  Db& _connect();
  void close_db();  // lock_ held
  std::string _now_iso() const;
  void _ensure_schema();
  void _upsert_task_payload(const Json& record);

  std::filesystem::path db_path_;
  std::filesystem::path output_dir_;
  const Clock& clock_;

  std::recursive_mutex lock_;  // all database work
  std::unique_ptr<Db> db_;     // guarded by lock_

  std::mutex init_lock_;
  std::condition_variable ready_cv_;
  bool ready_ = false;               // guarded by init_lock_
  bool initializing_ = false;        // guarded by init_lock_
  std::atomic<bool> initialized_{false};
};

}  // namespace sonara::gui

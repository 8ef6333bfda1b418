// Inside the task index: the filter of one page request and the statements
// built from it, so tests can look at what SQLite makes of them.
#pragma once

#include <string>
#include <vector>

#include "common/jsonio.h"

namespace sonara::gui::internal {

// One page request's filter, in the form the statements bind it.
struct TaskFilter {
  enum class Source { kAny, kSystemAudio, kExact };
  std::string threshold;     // lower bound of created_at; "" for none
  Source source = Source::kAny;
  std::string source_value;  // kExact only
  std::string pattern;       // "%keyword%"; "" for none

  // Tells apart filters whose totals differ for reasons other than the threshold.
  std::string total_key() const;
};

TaskFilter make_task_filter(const std::string& threshold, const std::string& audio_source,
                            const std::string& search_text);

struct TaskStatement {
  std::string sql;
  std::vector<Json> params;  // bound in order
};

// COUNT(*) of the rows the filter keeps; with `table_pass` by one pass over
// the table, no index.
TaskStatement task_count_statement(const TaskFilter& filter, bool table_pass = false);
// COUNT(*) of the row of `task_id` when the filter keeps it (0 or 1), found
// by its key.
TaskStatement task_member_statement(const TaskFilter& filter, const std::string& task_id);
// COUNT(*) of the rows before the filter's threshold (created_at < it) that
// the filter keeps otherwise, counting at most `limit`.
TaskStatement task_count_before_statement(const TaskFilter& filter, long long limit);
// COUNT(*) of the rows the filter keeps with the threshold swapped for
// lower <= created_at < upper.
TaskStatement task_count_between_statement(const TaskFilter& filter, const std::string& lower,
                                           const std::string& upper);
// Row ids of the kept rows, newest first (created_at, then rowid, so the
// order is total), or oldest first when `from_end`; LIMIT and OFFSET follow
// as the last two parameters, not included in `params`. Newest first the
// time bound is left out, so LIMIT + OFFSET must stay within the filter's
// total (the rows inside the bound are the first of that order).
TaskStatement task_ids_statement(const TaskFilter& filter, bool from_end);
// Row ids of every row the filter keeps without its time bound, newest first
// in the order of task_ids_statement, read by one pass over the table and a
// sort: for a text search, where a walk in time order looks up each row.
TaskStatement task_match_ids_statement(const TaskFilter& filter);

}  // namespace sonara::gui::internal

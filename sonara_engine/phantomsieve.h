// The hallucination filter: decides whether a text the recogniser produced is
// a filler, a thank-you, a subtitle credit, a subscribe request, a blank-audio
// marker or a text that keeps coming back.
//
//   HallucinationFilter filter({.blacklist_path = "/data/blacklist.json"});
//   if (!filter.is_hallucination(text, 2.4)) {   // duration in seconds
//     filter.update_history(text);               // only for accepted texts
//     ...
//   }
//
// Two kinds of phrases: the text of an utterance shorter than the short-segment
// threshold must equal an exact phrase (both normalised: trimmed, one leading
// list marker removed, lower-cased); any other text is dropped when it contains
// a substring phrase (case-insensitive). The built-in lists are merged with the
// user's supplement file `blacklist.json` (in the engine data directory unless
// a path is given) when a filter is built, in time linear in its phrases; a
// file that cannot be read or has the wrong shape is logged and ignored as a
// whole; a `min_text_length` past the int range is taken as the nearest int; a
// negative `min_text_length` is kept as read (get_stats and save_blacklist
// give it back) and counts as 0 for the length rule (no text is too short). A blank
// substring phrase would match every text: it is ignored with a warning.
//
// A text accepted twice in a row is caught as a repetition and then dropped
// whenever it comes again, until clear_temp_blacklist().
//
// Thread-safe: every operation takes the filter's lock, so phrase additions and
// clear_temp_blacklist from the driving thread may overlap checks on the
// transcriber's worker. Log lines go to the engine logger.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/jsonio.h"

namespace sonara {

inline constexpr const char* BLACKLIST_FILENAME = "blacklist.json";

// Largest supplement file that is read.
inline constexpr std::size_t MAX_BLACKLIST_FILE_BYTES = 4 * 1024 * 1024;

struct HallucinationFilterOptions {
  // The supplement file to read instead of BLACKLIST_FILENAME in the engine
  // data directory; empty counts as none. Used as given (relative to the
  // working directory, no "~" expansion).
  std::optional<std::string> blacklist_path = std::nullopt;
  std::optional<double> short_segment_threshold = std::nullopt;  // seconds; none or 0: 1.0
  std::optional<int> min_text_length = std::nullopt;             // characters; none or 0: 2
  std::optional<std::vector<std::string>> additional_complete_match = std::nullopt;
  std::optional<std::vector<std::string>> additional_partial_match = std::nullopt;
  // Where the engine data directory is; empty: get_data_dir(). Asked only when
  // no blacklist_path is given.
  std::function<std::string()> data_dir = {};
};

class HallucinationFilter {
 public:
  static const std::vector<std::string>& BUILTIN_COMPLETE_MATCH();  // 38 texts
  static const std::vector<std::string>& BUILTIN_PARTIAL_MATCH();   // 13 texts
  static constexpr double DEFAULT_SHORT_SEGMENT_THRESHOLD = 1.0;
  static constexpr int DEFAULT_MIN_TEXT_LENGTH = 2;

  explicit HallucinationFilter(HallucinationFilterOptions options = {});
  HallucinationFilter(const HallucinationFilter&) = delete;
  HallucinationFilter& operator=(const HallucinationFilter&) = delete;

  // True when the text is to be dropped. `duration`: seconds of the utterance;
  // when absent it is taken from the `end` of the last entry of `segments` (a
  // JSON array of segment maps; null counts as absent). Segments that are not
  // an array: TypeError. Never adds to the history.
  bool is_hallucination(const std::string& text, std::optional<double> duration = std::nullopt,
                        const std::optional<Json>& segments = std::nullopt);

  // Records an accepted text (as given); keeps the newest max_history_size.
  void update_history(const std::string& text);
  // Empties the dynamic blacklist and the history.
  void clear_temp_blacklist();

  // Adds the normalised phrase to the exact phrases when it is new.
  void add_complete_match(const std::string& phrase);
  // Appends the phrase, unchanged, to the substring phrases when it is new; a
  // blank phrase (it would match every text) is ignored with a warning.
  void add_partial_match(const std::string& phrase);

  // {complete_match_count, partial_match_count, temp_blacklist_count,
  //  history_count, short_segment_threshold, min_text_length}.
  Json get_stats() const;

  // Writes the phrases and settings as a supplement file at `path`, through a
  // temporary file renamed over it. The folder must exist; throws
  // FileSystemError otherwise.
  void save_blacklist(const std::string& path) const;

  // Trimmed, one leading list marker and the white space after it removed,
  // lower-cased.
  static std::string _normalize(const std::string& text);

  // Snapshots, for callers and tests.
  double short_segment_threshold() const;
  int min_text_length() const;
  std::vector<std::string> complete_match_phrases() const;  // sorted by code point
  std::vector<std::string> partial_match_phrases() const;   // in list order
  std::vector<std::string> temp_blacklist() const;          // sorted
  std::vector<std::string> recent_transcriptions() const;   // oldest first
  static constexpr std::size_t max_history_size = 5;

 private:
  void merge_external_blacklist(const HallucinationFilterOptions& options);
  bool add_complete_locked(const std::string& phrase);
  bool add_partial_locked(const std::string& phrase);
  // Appends a new, non-blank phrase (a blank one is logged with `source` and
  // ignored); true when it was added.
  bool insert_partial_locked(const std::string& phrase, const std::string& source);
  bool detect_repetition_locked(const std::string& text) const;

  mutable std::mutex mu_;
  double short_segment_threshold_;                        // guarded by mu_
  int min_text_length_;                                   // guarded by mu_
  std::unordered_set<std::string> complete_match_phrases_;  // guarded by mu_
  std::vector<std::string> partial_match_phrases_;        // guarded by mu_
  std::vector<std::string> partial_match_lower_;          // lower-cased, same order; guarded by mu_
  std::unordered_set<std::string> partial_match_index_;   // the same phrases, for lookups; guarded by mu_
  std::unordered_set<std::string> temp_blacklist_;        // guarded by mu_
  std::vector<std::string> recent_transcriptions_;        // guarded by mu_
};

// The process's shared filter, built on first use with every default.
HallucinationFilter& get_default_filter();

// get_default_filter().is_hallucination(...).
bool is_hallucination(const std::string& text, std::optional<double> duration = std::nullopt,
                      const std::optional<Json>& segments = std::nullopt);

}  // namespace sonara

// Pieces of the model state file and the locations that the other
// model-management modules and the tests use; not part of any contract.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/clock.h"
#include "common/jsonio.h"

namespace sonara::weightkit {

// "auto" for none/blank, else trimmed and lower-cased.
std::string _normalize_provider_preference(const std::optional<std::string>& provider);

// "<model_id>/<distribution>"; the root does not enter the key.
std::string _state_key(const std::string& models_root, const std::string& model_id,
                       const std::string& distribution);
// Fresh records, stamped with `now` (a UTC timestamp text).
Json _default_download_info(const std::string& now, int64_t target_size = 0);
Json _default_state_entry(const std::string& now, const std::string& model_id, const std::string& distribution,
                          int64_t target_size = 0);
Json _default_model_state(const std::string& now, const std::string& models_root);
// One of "dependency_missing", "checksum_failed", "not_downloadable",
// "network_error", "install_failed", from substrings of the failure text.
std::string _classify_model_error(const std::string& message);
// {code, message, detail (the message when none/empty), at: now}.
Json _build_error_info(const std::string& now, const std::string& code, const std::string& message,
                       const std::optional<std::string>& detail = std::nullopt);

// The value's own text when it is text, else its printed form.
std::string _text_form(const Json& value);
// Integer reading of stored values: empty -> 0, integers as is, booleans 1/0,
// fractions cut toward zero, decimal text (blanks around allowed). Anything
// else throws ValueError.
int64_t _read_int(const Json& value);

// Path helpers shared by the model-management modules: a leading "~"
// expanded to $HOME, and a path made absolute (from the working directory; ""
// is the working directory) with links resolved and no trailing separator.
std::string _expand_user(const std::string& path);
std::filesystem::path _absolute_resolved(const std::filesystem::path& path);
// Creates the directory with its parents; FileSystemError when something else
// is in the way or it cannot be made.
void _ensure_directory(const std::filesystem::path& dir);
// Moves an unreadable file of ours aside, to "<path>.broken-<YYYYmmddTHHMMSS>"
// (from the UTC timestamp text `now`, "-<n>" added while that name is taken),
// so it is kept for the user and a fresh one can take its place. Returns the
// new path; FileSystemError when the file cannot be moved, and when it is no
// regular file (a FIFO or a device, or a link to one, is never moved).
std::filesystem::path _move_aside(const std::filesystem::path& path, const std::string& now);

// JSON readings shared by the modules: a member or `fallback` (also for a
// non-object), whether a value is exactly this text, a value's text when it
// is text.
Json _member_or(const Json& obj, const char* key, Json fallback);
bool _equals_text(const Json& value, const std::string& text);
std::optional<std::string> _opt_text(const Json& value);

// Repairs one entry found in the file; returns the entry and whether the file
// must be rewritten because of it.
// `now` is the timestamp of the load; `clock` gives the current time. An entry
// found downloading is marked interrupted unless `under_way` (asked with the
// entry's model and distribution id) says its install is still running.
std::pair<Json, bool> _normalize_state_entry(
    const Clock& clock, const std::string& key, const Json& raw_entry, const std::string& now,
    const std::function<bool(const std::string& model_id, const std::string& distribution)>& under_way = {});

}  // namespace sonara::weightkit

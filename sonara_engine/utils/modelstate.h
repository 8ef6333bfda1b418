// The engine's per-user model locations and the model state file
// `model_state.json`: one JSON document per user that records, for the model
// distributions under one models root, whether each is installed and where, its
// download progress and its last error.
//
//   auto entry = _get_state_entry(root, "whisper-small", "pywhispercpp-ggml");
//   _update_state_entry(root, id, dist, [](Json& e) { e["status"] = "queued"; });
//
// Thread-safe: one process-wide re-entrant lock guards the file and its one
// in-memory copy; every load, update, write and entry copy happens under it.
// Updaters run with the lock held and must only change the entry in memory.
// Nothing here calls the speech library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/clock.h"
#include "common/jsonio.h"

namespace sonara::weightkit {

inline constexpr const char* CATALOG_FILENAME = "model_catalog.json";
inline constexpr const char* STATE_FILENAME = "model_state.json";

// ---- clock -------------------------------------------------------------
// Every timestamp of this subsystem comes from this clock (the system clock
// unless a test installs another; pass nullptr to restore it).
const Clock& weightkit_clock();
void set_weightkit_clock_for_testing(const Clock* clock);

// ---- locations ---------------------------------------------------------
// "auto" for none/blank, else trimmed and lower-cased.
std::string _normalize_provider_preference(const std::optional<std::string>& provider);

// The per-user data directory for APP_NAME/APP_AUTHOR, absolute with links
// resolved; not created.
std::filesystem::path _user_data_base();
// "<data>/model", created. Throws FileSystemError.
std::string get_model_dir();
// "<data>/model_catalog.json" and "<data>/model_state.json"; only the folder is
// created.
std::string get_model_catalog_path();
std::string get_model_state_path();

// None -> get_model_dir(); otherwise "~" expanded, absolute (from the working
// directory), links resolved, created. A regular file in the way throws
// FileSystemError.
std::filesystem::path _normalize_models_root(const std::optional<std::string>& models_root);
// A given root wins; else, only with allow_env_override, the non-empty
// MODELS_ROOT_ENV variable; else the default root.
std::filesystem::path resolve_models_root(const std::optional<std::string>& models_root = std::nullopt,
                                          bool allow_env_override = false);
std::string get_effective_models_root(const std::optional<std::string>& models_root = std::nullopt);

// ---- small pieces --------------------------------------------------------
// UTC "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00" from weightkit_clock().
std::string _utc_now_iso();
// "<model_id>/<distribution>"; the root does not enter the key.
std::string _state_key(const std::string& models_root, const std::string& model_id,
                       const std::string& distribution);
Json _default_download_info(int64_t target_size = 0);
Json _default_state_entry(const std::string& model_id, const std::string& distribution,
                          int64_t target_size = 0);
Json _default_model_state(const std::string& models_root);
// One of "dependency_missing", "checksum_failed", "not_downloadable",
// "network_error", "install_failed", from substrings of the failure text.
std::string _classify_model_error(const std::string& message);
// {code, message, detail (the message when none/empty), at}.
Json _build_error_info(const std::string& code, const std::string& message,
                       const std::optional<std::string>& detail = std::nullopt);

// The value's own text when it is text, else its printed form.
std::string _text_form(const Json& value);
// Integer reading of stored values: empty -> 0, integers as is, booleans 1/0,
// fractions cut toward zero, decimal text (blanks around allowed). Anything
// else throws ValueError.
int64_t _read_int(const Json& value);

// Path helpers shared by the weightkit modules: a leading "~" expanded to
// $HOME, and a path made absolute (from the working directory; "" is the
// working directory) with links resolved and no trailing separator.
std::string _expand_user(const std::string& path);
std::filesystem::path _absolute_resolved(const std::filesystem::path& path);
// Creates the directory with its parents; FileSystemError when something else
// is in the way or it cannot be made.
void _ensure_directory(const std::filesystem::path& dir);

// Repairs one entry found in the file; returns the entry and whether the file
// must be rewritten because of it.
std::pair<Json, bool> _normalize_state_entry(const std::string& key, const Json& raw_entry,
                                             const std::string& now);

// ---- the state document ----------------------------------------------------
std::recursive_mutex& _model_state_lock();
// The cached document for `models_root` (loading, repairing and rewriting the
// file as needed). The reference stays valid only while the caller holds
// _model_state_lock(). An unreadable file is moved aside with a warning and a
// fresh document started.
Json& _load_model_state(const std::string& models_root);
// Stamps `updated_at` and rewrites the file atomically. Caller holds the lock.
void _persist_model_state(Json& state);
// A copy of the stored entry, or a fresh (unstored) entry with `target_size`.
Json _get_state_entry(const std::string& models_root, const std::string& model_id,
                      const std::string& distribution, int64_t target_size = 0);
// Runs `updater` on the stored entry (created first when missing), writes the
// file and returns a copy of the entry.
Json _update_state_entry(const std::string& models_root, const std::string& model_id,
                         const std::string& distribution, const std::function<void(Json&)>& updater,
                         int64_t target_size = 0);

// Forgets the cached document so the next load reads the file (tests only:
// it stands for a new process).
void _reset_model_state_cache_for_testing();

}  // namespace sonara::weightkit

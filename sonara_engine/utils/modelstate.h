// The engine's per-user model locations and the model state file
// `model_state.json`: one JSON document per user that records, for the model
// distributions under one models root, whether each is installed and where, its
// download progress and its last error.
//
//   ModelLocations places;                          // the platform's per-user data directory
//   ModelStateFile state(system_clock(), places);
//   Json entry = state.get_entry(root, "whisper-small", "pywhispercpp-ggml");
//   state.update_entry(root, id, dist, [](Json& e) { e["status"] = "queued"; });
//
// One ModelStateFile per ModelManagement (weightkit.h): its cache stands for
// the process's one copy of the file, so two objects over one file do not see
// each other's changes until they load again.
//
// Thread-safe: one re-entrant lock per state file guards the file and its one
// in-memory copy; every load, update, write and entry copy happens under it.
// Updaters run with the lock held and must only change the entry in memory.
// Nothing here calls the speech library; whether an install is under way is
// asked of the seam the state file is given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/jsonio.h"

namespace sonara::weightkit {

inline constexpr const char* CATALOG_FILENAME = "model_catalog.json";
inline constexpr const char* STATE_FILENAME = "model_state.json";

// Where model management keeps its per-user files and its default models root.
class ModelLocations {
 public:
  // `data_dir` absent: the platform's per-user data directory for
  // APP_NAME/APP_AUTHOR, looked up again at every use.
  explicit ModelLocations(std::optional<std::filesystem::path> data_dir = std::nullopt);

  // The per-user data directory, absolute with links resolved; not created.
  std::filesystem::path user_data_base() const;
  // "<data>/model", created. Throws FileSystemError.
  std::string model_dir() const;
  // "<data>/model_catalog.json" and "<data>/model_state.json"; only the folder
  // is created.
  std::string catalog_path() const;
  std::string state_path() const;

  // None -> model_dir(); otherwise "~" expanded, absolute (from the working
  // directory), links resolved, created. A regular file in the way throws
  // FileSystemError.
  std::filesystem::path normalize_models_root(const std::optional<std::string>& models_root) const;
  // A given root wins; else, only with allow_env_override, the non-empty
  // MODELS_ROOT_ENV variable; else the default root.
  std::filesystem::path resolve_models_root(const std::optional<std::string>& models_root = std::nullopt,
                                            bool allow_env_override = false) const;
  // The root resolve_models_root gives without the environment, created by
  // nothing: for what only reads (a listing, a status query).
  std::filesystem::path models_root_path(const std::optional<std::string>& models_root) const;

 private:
  std::optional<std::filesystem::path> data_dir_;
};

// Whether an install of a distribution in a models root is under way now, in
// this process or another: (models root, model id, distribution id).
using InstallUnderWay =
    std::function<bool(const std::string& models_root, const std::string& model_id, const std::string& distribution)>;

// The state document of one per-user data directory.
class ModelStateFile {
 public:
  // Both must outlive the state file. `install_under_way` tells a download
  // that is still running from one that was interrupted when the file is
  // read; empty: none is taken as running.
  ModelStateFile(const Clock& clock, const ModelLocations& locations, InstallUnderWay install_under_way = {});
  ModelStateFile(const ModelStateFile&) = delete;
  ModelStateFile& operator=(const ModelStateFile&) = delete;

  // UTC "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00" from the clock.
  std::string now_iso() const;

  // A copy of the stored entry, or a fresh (unstored) entry with `target_size`.
  Json get_entry(const std::string& models_root, const std::string& model_id, const std::string& distribution,
                 int64_t target_size = 0);
  // Runs `updater` on the stored entry (created first when missing), writes the
  // file and returns a copy of the entry.
  Json update_entry(const std::string& models_root, const std::string& model_id, const std::string& distribution,
                    const std::function<void(Json&)>& updater, int64_t target_size = 0);

  // The lock of the file and its cache (re-entrant).
  std::recursive_mutex& lock() { return mu_; }
  // The cached document for `models_root` (loading, repairing and rewriting
  // the file as needed). The reference stays valid only while the caller
  // holds lock(). An unreadable file is moved aside with a warning and a fresh
  // document started. An entry found downloading ("queued", "resolving",
  // "downloading") is marked interrupted unless an install of it is under way
  // (another process's, or this one's when another root was loaded since).
  Json& load(const std::string& models_root);
  // Stamps `updated_at` and rewrites the file atomically. Caller holds lock().
  void persist(Json& state);

 private:
  const Clock& clock_;
  const ModelLocations& locations_;
  const InstallUnderWay install_under_way_;
  std::recursive_mutex mu_;
  std::optional<Json> cache_;  // guarded by mu_: the document of the models root loaded last
};

}  // namespace sonara::weightkit

/*
 * Installs models and answers questions about installed ones, keeping the state file in step with
 * the model store. Installs run through one function: it migrates the old layout, resolves the
 * choice, checks what is already there, refuses what the catalog does not offer for download,
 * writes a queued record and then runs the store with a wrapped progress callback. Success or
 * failure of the store is recorded before that function returns or throws. The prepare functions
 * install first and then describe the result, while the status, path and removal queries resolve
 * their choice in the same way. Shared state is reached through the context, so the context must
 * outlive any callback built from it.
 */
#include "sonara_engine/utils/modelsetup.h"

#include <system_error>

#include "common/errors.h"
#include "sonara_engine/utils/catalogcopy.h"
#include "sonara_engine/utils/modelpick.h"
#include "sonara_engine/utils/modelstate_internal.h"
#include "sonara_engine/utils/oldlayout.h"
#include "sonara_engine/utils/statemarks.h"
#include "sonara_engine/utils/weightkit_internal.h"

namespace sonara::weightkit {

namespace fs = std::filesystem;

namespace {

// Payload of the "finished" and "error" events raised here directly, as opposed to those passed on
// from the store.
Json ids_payload(const ResolvedModel& r) {
  Json p = Json::object();
  p["model_id"] = r.model_id;
  p["distribution_id"] = r.distribution;
  return p;
}

// The file name stays null because the events that use this record carry sizes only.
Json size_detail(int64_t current, int64_t target) {
  Json d = Json::object();
  d["current_size"] = current;
  d["target_size"] = target;
  d["filename"] = nullptr;
  return d;
}

}  // namespace

// ---- status and installing --------------------------------------------------------

Json get_model_install_status(ModelContext& ctx, const std::string& model_id, const ModelQuery& q,
                              bool verify_paths) {
  // The old layout is migrated before anything is looked up, so the answer describes the files
  // where they are afterwards.
  migrate_legacy_model_layout(ctx, q.models_root);
  // A status query only reads: a root that does not exist is not made.
  SelectionArgs query{model_id, q.distribution, q.engine, q.provider, q.models_root};
  query.create_root = false;
  const ResolvedModel r = _resolve_model_selection(ctx, query);
  const int64_t catalog_size = _catalog_size_of(ctx, r);
  // The catalog size matters only when no entry is stored: it becomes the target size of the
  // default entry, which is returned but not saved.
  Json entry = ctx.state.get_entry(r.models_root, r.model_id, r.distribution, catalog_size);
  bool installed = !is_empty(_member_or(entry, "installed", Json()));
  Json entry_path = _member_or(entry, "entry_path", Json());
  Json install_dir = _member_or(entry, "install_dir", Json());
  Json runtime_files = Json::object();
  if (verify_paths) {
    // The verified result replaces the recorded one in both directions: a recorded installation
    // that fails the check is reported as absent, and one the record did not know is reported as
    // installed.
    const auto verified = _verify_installed_state(ctx, r);
    if (!verified) {
      installed = false;
      entry_path = nullptr;
      install_dir = nullptr;
    } else {
      installed = true;
      entry_path = verified->entry_path;
      install_dir = verified->install_dir;
      runtime_files = verified->runtime_files;
    }
    // `entry` is a copy, so whatever the verification wrote to the state would be missing from it
    // without this second read.
    entry = ctx.state.get_entry(r.models_root, r.model_id, r.distribution, catalog_size);
  }
  const Json summary = _get_download_state(ctx, r.models_root, r.model_id, r.distribution);
  const Json stored_status = _member_or(entry, "status", Json());
  std::string status =
      !is_empty(stored_status) ? _text_form(stored_status) : (installed ? "installed" : "not_installed");
  // Only "not_installed" is corrected. A model that is present but whose last attempt failed keeps
  // the status "error" beside `installed` true, so callers must read both members.
  if (installed && status == "not_installed") status = "installed";

  Json out = r.to_json();
  out["installed"] = installed;
  out["downloading"] = summary["downloading"];
  out["percent"] = summary["percent"];
  out["status"] = status;
  out["last_error"] = _member_or(entry, "last_error", Json());
  out["detail"] = summary["detail"];
  out["entry_path"] = entry_path;
  out["install_dir"] = install_dir;
  out["runtime_files"] = runtime_files;
  out["verified_at"] = _member_or(entry, "verified_at", Json());
  out["installed_at"] = _member_or(entry, "installed_at", Json());
  out["download"] = _member_or(entry, "download", Json::object());
  return out;
}

// The callback holds the context by reference and the resolved choice and user callback by value.
ProgressCallback _build_progress_wrapper(ModelContext& ctx, const ResolvedModel& resolved,
                                         ProgressCallback progress_callback) {
  return [&ctx, r = resolved, cb = std::move(progress_callback)](const std::string& status,
                                                                 const ProgressPayload& payload) {
    // Each recorded event clears the last error, so an earlier failure disappears once a new
    // attempt makes progress. `catalog_size` is passed only by events that have looked it up; the
    // frequent download events leave it out.
    auto update = [&](bool downloading, const char* word, Json detail, std::optional<int64_t> catalog_size) {
      Json u = Json::object();
      u["downloading"] = downloading;
      u["status"] = word;
      u["last_error"] = nullptr;
      u["detail"] = std::move(detail);
      _set_download_state(ctx, r.models_root, r.model_id, r.distribution, u, catalog_size);
    };
    if (status == "downloading") {
      int64_t current = 0;
      int64_t total = 0;
      // Sizes arrive either as a native pair or as a JSON array of two: [512, 2048] gives 512 done
      // of 2048. Any other form raises ValueError before something is recorded.
      if (const auto* pair = voxmill::progress_pair(payload)) {
        current = pair->first;
        total = pair->second;
      } else {
        const Json* values = voxmill::progress_map(payload);
        if (!values || !values->is_array() || values->size() != 2) {
          throw ValueError("下载进度必须是 (current, total) 两个数。");
        }
        current = _read_int((*values)[0]);
        total = _read_int((*values)[1]);
      }
      update(true, "downloading", size_detail(current, total), std::nullopt);
    } else if (status == "downloading_detail") {
      // A map is stored as it came, a pair becomes a two-element array, and a payload that is
      // neither leaves the detail null.
      const Json* map = voxmill::progress_map(payload);
      Json detail = map ? *map : Json();
      if (const auto* pair = voxmill::progress_pair(payload)) detail = Json::array({pair->first, pair->second});
      update(true, "downloading", detail, std::nullopt);
    } else if (status == "resolving") {
      const int64_t size = _catalog_size_of(ctx, r);
      update(true, "resolving", size_detail(0, size), size);
    } else if (status == "finished") {
      // Sets the current size equal to the target, so the record ends at the full size whatever
      // the last download event said.
      const int64_t size = _catalog_size_of(ctx, r);
      update(false, "finished", size_detail(size, size), size);
    }
    // Runs after the record is written, so a callback that asks for the status sees this event
    // already. A status word not handled above is passed on without being recorded.
    if (cb) cb(status, payload);
  };
}

// Returns the entry path. Without `force`, an installation that passes verification ends the call
// early; with it, the store is asked again even if one exists.
std::string ensure_model_installed(ModelContext& ctx, const std::string& model_id, const InstallOptions& o) {
  migrate_legacy_model_layout(ctx, o.models_root);
  const ResolvedModel r =
      _resolve_model_selection(ctx, SelectionArgs{model_id, o.distribution, o.engine, o.provider, o.models_root});
  const Json record = _find_catalog_distribution(ctx, r.model_id, r.distribution, r.engine);

  // An installed distribution is used whatever the catalog says about
  // downloading it; only a download needs the catalog's consent.
  const Json status = get_model_install_status(
      ctx, r.model_id, ModelQuery{r.distribution, r.engine, r.provider, r.models_root}, /*verify_paths=*/true);
  if (!is_empty(status["installed"]) && !o.force) {
    const std::string entry_path = _text_form(status["entry_path"]);
    // Hands back the recorded installation time and adds the present time as the last argument, so
    // confirming an old installation does not make it look newly installed.
    _mark_model_installed(ctx, r, entry_path, _text_form(status["install_dir"]), _opt_text(status["installed_at"]),
                          ctx.now_iso());
    if (o.progress_callback) o.progress_callback("finished", ids_payload(r));
    return entry_path;
  }

  // A record without the `downloadable` member counts as not downloadable.
  if (is_empty(_member_or(record, "downloadable", Json()))) {
    // The state file may not know a copy the store holds (a failed forced
    // reinstall keeps the old one): ask the store before refusing. A forced
    // download is refused even then, and the entry says so.
    std::optional<ResolvedInstalledModel> held;
    try {
      held = _to_resolved_installed_model(ctx, r);
    } catch (const Error& e) {
      // A missing file or a value-like error means that no usable copy is held. Errors of other
      // kinds say nothing about that and are passed on.
      if (e.kind() != ErrorKind::kFileNotFound && !_is_value_like(e)) throw;
    }
    if (held && !o.force) {
      _mark_model_installed(ctx, r, held->entry_path, held->install_dir);
      return held->entry_path;
    }
    const std::string message =
        "模型 `" + r.model_id + "` 的 distribution `" + r.distribution + "` 当前尚未提供自动下载。";
    _mark_model_error(ctx, r, "not_downloadable", message, message);
    throw ModelDownloadError(message);
  }

  const SpeechLibraryApi api = ctx.library.require_runtime_api();
  const ProgressCallback wrapper = _build_progress_wrapper(ctx, r, o.progress_callback);
  {
    // Written before the store is called, so a status query already shows the download as pending,
    // with 0 of the catalog size, until the first event replaces it.
    const int64_t size = _catalog_size_of(ctx, r);
    Json queued = Json::object();
    queued["downloading"] = true;
    queued["status"] = "queued";
    queued["last_error"] = nullptr;
    queued["detail"] = size_detail(0, size);
    _set_download_state(ctx, r.models_root, r.model_id, r.distribution, queued, size);
  }
  try {
    // The query is built from the resolved choice, not from the caller's options, so the store
    // works on the same distribution that the state entries are written for.
    const StoreQuery q = _store_query_of(r);
    // A forced install reaches the store as such, so it can replace a broken
    // installation instead of loading it again.
    const std::string entry_path =
        o.force ? api.install_model(r.model_id, q, /*force=*/true, wrapper) : api.ensure_model(r.model_id, q, wrapper);
    // The store returns only the entry path; the install directory is worked out from it and the
    // relative path in the catalog record, which is empty when the record has none.
    const Json runtime = _member_or(record, "runtime", Json::object());
    const std::string relpath = _text_form(_member_or(runtime, "entry_relpath", ""));
    _mark_model_installed(ctx, r, entry_path, _resolve_install_dir_from_entry_path(entry_path, relpath));
    return entry_path;
  } catch (...) {
    // Takes in failures of the marking step above as well as those of the store. The exception is
    // kept so that the error thrown below can carry it as its cause.
    const std::exception_ptr cause = std::current_exception();
    const std::string message = error_text(cause);
    // Recorded before the callback is told, so a callback that throws cannot lose the failure. The
    // code comes from the wording of the message: one with "sha256" in it is filed as
    // checksum_failed.
    _mark_install_failed(ctx, r, _classify_model_error(message), message, message);
    if (o.progress_callback) {
      Json payload = ids_payload(r);
      payload["message"] = message;
      o.progress_callback("error", payload);
    }
    throw ModelDownloadError(message, cause);
  }
}

std::string download_model(ModelContext& ctx, const std::string& model_id, const InstallOptions& options) {
  // Refused before the layout is migrated or a choice resolved; apart from this check the call
  // equals a normal install.
  if (!options.distribution) throw TypeError("download_model() 缺少必需参数: 'distribution'");
  return ensure_model_installed(ctx, model_id, options);
}

// ---- prepared models and queries ----------------------------------------------

namespace {

// Passes the resolved values back as explicit options, so the installer lands on the same
// distribution. Its returned path is dropped because the description holds it too.
ResolvedInstalledModel install_and_describe(ModelContext& ctx, const ResolvedModel& r, const ProgressCallback& cb, bool force) {
  InstallOptions o;
  o.distribution = r.distribution;
  o.engine = r.engine;
  o.provider = r.provider;
  o.models_root = r.models_root;
  o.progress_callback = cb;
  o.force = force;
  ensure_model_installed(ctx, r.model_id, o);
  return _to_resolved_installed_model(ctx, r);
}

}  // namespace

ResolvedInstalledModel prepare_asr_model(ModelContext& ctx, const PrepareAsrOptions& o) {
  // Resolving as speech first means that a model of another kind is refused before an install
  // begins.
  const ResolvedModel r =
      resolve_asr_model(ctx, AsrChoice{o.model_id, o.distribution, o.engine, o.provider, o.models_root});
  return install_and_describe(ctx, r, o.progress_callback, o.force);
}

ResolvedInstalledModel prepare_vad_model(ModelContext& ctx, const PrepareVadOptions& o) {
  // Model and distribution are fixed; engine and provider are left open for the library to settle.
  const ResolvedModel r = _resolve_model_selection(ctx, SelectionArgs{DEFAULT_VAD_MODEL_ID, DEFAULT_VAD_DISTRIBUTION,
                                                                 std::nullopt, std::nullopt, o.models_root, "vad"});
  return install_and_describe(ctx, r, o.progress_callback, o.force);
}

std::string get_model_path(ModelContext& ctx, const std::string& model_id, const ModelQuery& q) {
  migrate_legacy_model_layout(ctx, q.models_root);
  const ResolvedModel r = _resolve_query(ctx, model_id, q);
  const auto verified = _verify_installed_state(ctx, r);
  // Reports a missing model instead of downloading it, unlike the prepare functions.
  if (!verified) throw FileNotFoundError("模型 `" + r.model_id + "` 的分发 `" + r.distribution + "` 尚未安装。");
  return verified->entry_path;
}

bool is_model_downloaded(ModelContext& ctx, const std::string& model_id, const ModelQuery& q) {
  try {
    get_model_path(ctx, model_id, q);
    return true;
  } catch (const Error& e) {
    // A missing installation and a value-like error both answer no; other kinds reach the caller,
    // so they are not mistaken for an absent model.
    if (e.kind() == ErrorKind::kFileNotFound || _is_value_like(e)) return false;
    throw;
  }
}

// Goes through the prepare step, so asking for this path installs the VAD model when it is not
// there yet.
fs::path get_vad_model_path(ModelContext& ctx, const std::optional<std::string>& models_root) {
  PrepareVadOptions o;
  o.models_root = models_root;
  return fs::path(prepare_vad_model(ctx, o).entry_path);
}

bool is_vad_model_downloaded(ModelContext& ctx, const std::optional<std::string>& models_root) {
  try {
    std::error_code ec;
    // With the error code argument, a path the system cannot examine counts as absent and raises
    // nothing.
    return fs::exists(get_vad_model_path(ctx, models_root), ec);
  } catch (const FileNotFoundError&) {
    return false;
  }
}

bool remove_model(ModelContext& ctx, const std::string& model_id, const ModelQuery& q) {
  const ResolvedModel r = _resolve_query(ctx, model_id, q);
  const SpeechLibraryApi api = ctx.library.require_runtime_api();
  // The engine goes into the store query only when the caller left the distribution open.
  const bool removed = api.remove_model(r.model_id, _store_query_of(r, /*with_engine=*/!q.distribution.has_value()));
  // When the store removed nothing, the state entry stays as it was.
  if (removed) _mark_model_not_installed(ctx, r);
  return removed;
}

Json list_engine_capabilities(ModelContext& ctx) {
  Json engines = ctx.library.require_runtime_api().list_engines();
  // Lets callers look engines up by name without checking the shape themselves.
  if (!engines.is_object()) throw TypeError("list_engines 必须返回映射。");
  return engines;
}

std::vector<voxmill::ModelManifest> list_catalog_models(ModelContext& ctx, const std::optional<std::string>& kind) {
  return ctx.library.require_runtime_api().list_models(kind);
}

}  // namespace sonara::weightkit

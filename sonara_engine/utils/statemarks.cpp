/*
 * Records download progress and install results in the state entry kept for one models root, model
 * id and distribution, and reads them back as a summary. Changes run as callbacks inside
 * ctx.state.update_entry, which also takes the catalog's artifact size as the start of a fresh
 * entry; reads go through get_entry. The catalog is read before the callback runs, so a lookup
 * that throws leaves the entry as it was. Verification starts from the recorded entry, holds it
 * against the disk and then against the store, and corrects the entry when they disagree.
 */
#include "sonara_engine/utils/statemarks.h"

#include <cctype>
#include <cmath>
#include <system_error>

#include "common/purepath.h"
#include "sonara_engine/utils/catalogcopy.h"
#include "sonara_engine/utils/modelstate_internal.h"
#include "sonara_engine/utils/weightkit_internal.h"

namespace sonara::weightkit {

namespace fs = std::filesystem;

namespace {

// Reads a percent that may come as a number, a boolean or text. Text must be a number to its end
// apart from surrounding whitespace: "42.5 " gives 42.5, while "42%" stops at the sign and ends in
// the ValueError, as does text that std::stod rejects or finds out of range.
double read_float(const Json& value) {
  if (is_empty(value)) return 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) {
    const std::string s = value.get<std::string>();
    try {
      size_t used = 0;
      double d = std::stod(s, &used);
      while (used < s.size() && std::isspace(static_cast<unsigned char>(s[used]))) ++used;
      if (used == s.size()) return d;
    } catch (const std::exception&) {
    }
  }
  throw ValueError("无法读取为数字: " + _text_form(value));
}

// Changes the state entry of a resolved choice; a fresh entry starts from the
// catalog size, which the change also receives.
void update_resolved_entry(ModelContext& ctx, const ResolvedModel& r,
                           const std::function<void(Json&, int64_t)>& change) {
  // Read once, outside the callback, and used twice: as the size of a fresh entry and as the value
  // handed to `change`.
  const int64_t catalog_size = _catalog_size_of(ctx, r);
  ctx.state.update_entry(
      r.models_root, r.model_id, r.distribution, [&](Json& e) { change(e, catalog_size); }, catalog_size);
}

}  // namespace

// Without the engine, the distribution, provider and models root still narrow the query; only the
// engine field is left as "none".
StoreQuery _store_query_of(const ResolvedModel& r, bool with_engine) {
  return StoreQuery{r.distribution, with_engine ? std::optional<std::string>(r.engine) : std::nullopt, r.provider,
                    r.models_root};
}

bool _is_value_like(const Error& e) {
  return e.kind() == ErrorKind::kValue || e.kind() == ErrorKind::kJsonDecode;
}

int64_t _catalog_size_of(ModelContext& ctx, const ResolvedModel& r) {
  return _catalog_target_size(ctx, r.model_id, r.distribution, r.engine);
}

// Tells an unknown size from a malformed catalog: a failed lookup, an absent size or one that
// _read_int refuses with a ValueError gives 0, but an artifact that is not an object throws
// TypeError to the caller.
int64_t _catalog_target_size(ModelContext& ctx, const std::string& model_id, const std::optional<std::string>& distribution,
                             const std::optional<std::string>& engine) {
  Json record;
  try {
    record = _find_catalog_distribution(ctx, model_id, distribution, engine);
  } catch (const std::exception&) {
    // Progress can be recorded for a distribution the catalog does not list, so a failed lookup
    // only means that the size is unknown.
    return 0;
  }
  const Json artifact = _member_or(record, "artifact", Json::object());
  if (!artifact.is_object()) throw TypeError("模型目录中的 artifact 不是 JSON 对象。");
  const Json size = _member_or(artifact, "size", 0);
  if (is_empty(size)) return 0;
  try {
    return _read_int(size);
  } catch (const ValueError&) {
    return 0;
  }
}

// The updates are applied in a fixed order, and later steps see what earlier ones wrote. With
// {"status": "finished", "downloading": false}, the status is stored first, so the downloading
// step finds "finished" in the entry and sets the phase to match. Reversing the two would leave
// the phase as it was.
void _set_download_state(ModelContext& ctx, const std::string& models_root, const std::string& model_id,
                         const std::string& distribution, const Json& updates, std::optional<int64_t> known_size) {
  const int64_t catalog_size = known_size ? *known_size : _catalog_target_size(ctx, model_id, distribution);
  auto has = [&](const char* key) { return updates.is_object() && updates.contains(key); };
  ctx.state.update_entry(
      models_root, model_id, distribution,
      [&](Json& entry) {
        Json& download = entry["download"];
        std::optional<std::string> status_word;
        if (has("status") && !updates.at("status").is_null()) {
          entry["status"] = updates.at("status");
          status_word = _text_form(updates.at("status"));
        }
        const bool detail_is_map = has("detail") && updates.at("detail").is_object();
        // Fields are copied one by one when present, so a detail with only current_size keeps the
        // target size and filename already recorded.
        if (detail_is_map) {
          const Json& detail = updates.at("detail");
          if (detail.contains("current_size")) download["current_size"] = _read_int(detail.at("current_size"));
          if (detail.contains("target_size")) download["target_size"] = _read_int(detail.at("target_size"));
          if (detail.contains("filename")) download["filename"] = detail.at("filename");
          download["updated_at"] = ctx.now_iso();
          // An absent or null status leaves status_word without a value, which equals none of
          // these words, so the phase stays as it was. A word outside this list also leaves it
          // alone.
          if (status_word == "resolving") {
            download["phase"] = "resolving";
          } else if (status_word == "downloading" || status_word == "downloading_detail") {
            download["phase"] = "downloading";
          } else if (status_word == "finished") {
            download["phase"] = "finished";
          }
        }
        // A detail object brings its own byte counts, so a percent sent along with it is ignored;
        // it would replace them with an estimate.
        if (has("percent") && !detail_is_map) {
          const double percent = read_float(updates.at("percent"));
          // A percent needs a total to become bytes. The recorded target is used when positive,
          // else the catalog size; this also makes sure the key exists before the next line
          // indexes it.
          if (_read_int(_member_or(download, "target_size", 0)) <= 0) download["target_size"] = catalog_size;
          const int64_t target = _read_int(download["target_size"]);
          // Fractions of a byte are dropped: a target of 999 at 50 percent gives 499.5 and is
          // stored as 499. With no known target the current size is left alone and only the time
          // changes.
          if (target > 0) {
            download["current_size"] = static_cast<int64_t>(std::trunc(static_cast<double>(target) * percent / 100.0));
          }
          download["updated_at"] = ctx.now_iso();
        }
        // This flag only fills in a status that no event has set yet. True moves "not_installed"
        // to "queued" but does not pull a "resolving" entry back; false touches the phase only
        // once the status is "finished".
        if (has("downloading")) {
          const bool downloading = !is_empty(updates.at("downloading"));
          if (downloading && _equals_text(entry["status"], "not_installed")) {
            entry["status"] = "queued";
            download["phase"] = "queued";
            download["updated_at"] = ctx.now_iso();
          } else if (!downloading && _equals_text(entry["status"], "finished")) {
            download["phase"] = "finished";
          }
        }
        // Null clears the error and an object is stored as given. Anything else is turned into
        // text, from which the error code is classified.
        if (has("last_error")) {
          const Json& err = updates.at("last_error");
          if (err.is_null()) {
            entry["last_error"] = nullptr;
          } else if (err.is_object()) {
            entry["last_error"] = err;
          } else {
            const std::string text = _text_form(err);
            entry["last_error"] = _build_error_info(ctx.now_iso(), _classify_model_error(text), text);
          }
        }
        if (has("installed")) entry["installed"] = !is_empty(updates.at("installed"));
        // Values are stored as given, so a null here clears the recorded path or time.
        for (const char* key : {"install_dir", "entry_path", "installed_at", "verified_at"}) {
          if (has(key)) entry[key] = updates.at(key);
        }
      },
      catalog_size);
}

Json _get_download_state(ModelContext& ctx, const std::string& models_root, const std::string& model_id,
                         const std::string& distribution) {
  const int64_t catalog_size = _catalog_target_size(ctx, model_id, distribution);
  const Json entry = ctx.state.get_entry(models_root, model_id, distribution, catalog_size);
  const Json detail = _member_or(entry, "download", Json::object());
  const int64_t target = _read_int(_member_or(detail, "target_size", 0));
  int64_t current = _read_int(_member_or(detail, "current_size", 0));
  const Json status = _member_or(entry, "status", Json());
  // An installed model counts as complete whatever progress was last stored: with target 500 and
  // current 120 the percent is 100, not 24. Only the percent uses this; the detail goes out as
  // recorded.
  if (_equals_text(status, "installed") && target > 0) current = target;
  // An unknown target gives 0 instead of a division by zero; 150 of 600 gives 25.
  const double percent = target > 0 ? static_cast<double>(current) / static_cast<double>(target) * 100.0 : 0.0;
  const bool downloading =
      _equals_text(status, "queued") || _equals_text(status, "resolving") || _equals_text(status, "downloading");
  Json out = Json::object();
  out["downloading"] = downloading;
  out["percent"] = percent;
  out["status"] = status;
  out["last_error"] = _member_or(entry, "last_error", Json());
  out["detail"] = detail;
  return out;
}

// Replaces the whole download record with a default one, so no progress of an earlier attempt
// remains. The last error is cleared too unless the caller asks to keep it.
void _mark_model_not_installed(ModelContext& ctx, const ResolvedModel& r, bool keep_last_error) {
  update_resolved_entry(ctx, r, [&](Json& e, int64_t catalog_size) {
    e["installed"] = false;
    e["status"] = "not_installed";
    e["install_dir"] = nullptr;
    e["entry_path"] = nullptr;
    e["installed_at"] = nullptr;
    e["verified_at"] = ctx.now_iso();
    e["download"] = _default_download_info(ctx.now_iso(), catalog_size);
    if (!keep_last_error) e["last_error"] = nullptr;
  });
}

void _mark_model_installed(ModelContext& ctx, const ResolvedModel& r, const std::string& entry_path, const std::string& install_dir,
                           const std::optional<std::string>& installed_at,
                           const std::optional<std::string>& verified_at) {
  update_resolved_entry(ctx, r, [&](Json& e, int64_t catalog_size) {
    e["installed"] = true;
    e["status"] = "installed";
    e["install_dir"] = install_dir;
    e["entry_path"] = entry_path;
    // A given time wins, then the one already recorded, then the present. Marking an installed
    // model again therefore does not move its install date. Empty text counts as not given.
    if (installed_at && !installed_at->empty()) {
      e["installed_at"] = *installed_at;
    } else if (is_empty(_member_or(e, "installed_at", Json()))) {
      e["installed_at"] = ctx.now_iso();
    }
    e["verified_at"] = (verified_at && !verified_at->empty()) ? *verified_at : ctx.now_iso();
    e["last_error"] = nullptr;
    Json& d = e["download"];
    d["phase"] = "finished";
    // Both sizes get the same value, so the summary shows 100 percent whenever the catalog knows a
    // size.
    d["current_size"] = catalog_size;
    d["target_size"] = catalog_size;
    d["updated_at"] = ctx.now_iso();
  });
}

// The recorded sizes are kept, so the summary can still show how far the download got before it
// failed.
void _mark_model_error(ModelContext& ctx, const ResolvedModel& r, const std::string& code, const std::string& message,
                       const std::optional<std::string>& detail) {
  update_resolved_entry(ctx, r, [&](Json& e, int64_t) {
    e["installed"] = false;
    e["status"] = "error";
    e["last_error"] = _build_error_info(ctx.now_iso(), code, message, detail);
    Json& d = e["download"];
    d["phase"] = "failed";
    d["updated_at"] = ctx.now_iso();
  });
}

void _mark_install_failed(ModelContext& ctx, const ResolvedModel& r, const std::string& code, const std::string& message,
                          const std::optional<std::string>& detail) {
  // A failed install never overwrites an installation in place: another
  // install of the distribution (another process's, which this state copy may
  // not know of) may have completed it, and a failed forced reinstall keeps
  // the old copy. What the store reads stays installed; the failure reaches
  // the caller all the same. The store is asked only when its folder is there.
  std::optional<ResolvedInstalledModel> held;
  // The error_code form of exists returns false instead of throwing, so a folder that cannot be
  // examined takes the plain failure path.
  std::error_code ec;
  if (fs::exists(fs::path(r.models_root) / r.model_id / r.distribution / "install_state.json", ec)) {
    try {
      // An Error from this read is dropped on purpose: `held` stays empty and the failure that
      // brought the caller here is recorded, not the one from looking.
      held = _to_resolved_installed_model(ctx, r);
    } catch (const Error&) {
    }
  }
  if (held) {
    // No times are passed, so a recorded install date is kept and the verification time becomes
    // now. The mark also clears last_error.
    _mark_model_installed(ctx, r, held->entry_path, held->install_dir);
    return;
  }
  _mark_model_error(ctx, r, code, message, detail);
}

// For "/m/a/bin/x.onnx" and "bin/x.onnx" two components are counted and two parents taken, giving
// "/m/a". "./bin//x.onnx" counts the same two. An empty relative path gives the normalized entry
// path itself.
std::string _resolve_install_dir_from_entry_path(const std::string& entry_path,
                                                 const std::string& runtime_entry_relpath) {
  // Components as pathlib counts them: "" and "." have none, an absolute path
  // counts its root as one.
  size_t parts = pp_is_absolute(runtime_entry_relpath) ? 1 : 0;
  size_t start = 0;
  while (start <= runtime_entry_relpath.size()) {
    size_t end = runtime_entry_relpath.find('/', start);
    if (end == std::string::npos) end = runtime_entry_relpath.size();
    std::string part = runtime_entry_relpath.substr(start, end - start);
    if (!part.empty() && part != ".") ++parts;
    // After the last component this is size() + 1, which ends the loop. A trailing slash gives one
    // more round with an empty part, which is not counted.
    start = end + 1;
  }
  std::string dir = pp_normalize(entry_path);
  for (size_t i = 0; i < parts; ++i) dir = pp_parent(dir);
  return dir;
}

// Combines two sources: the identity and display fields come from the resolved choice, the paths,
// loader, runtime files and defaults from the store. It throws when the library is missing or the
// store cannot read the installation; callers decide what that means.
ResolvedInstalledModel _to_resolved_installed_model(ModelContext& ctx, const ResolvedModel& r) {
  const SpeechLibraryApi api = ctx.library.require_runtime_api();
  const StoreInstalledModel installed = api.get_installed_model(r.model_id, _store_query_of(r));
  Json runtime_files = Json::object();
  for (auto it = installed.runtime_files.begin(); it != installed.runtime_files.end(); ++it) {
    runtime_files[it.key()] = _text_form(*it);
  }
  // Defaults that are not an object become an empty one, so users of the record can look up keys
  // without checking its type.
  Json defaults = installed.distribution.runtime.defaults.is_object() ? installed.distribution.runtime.defaults
                                                                       : Json::object();
  return ResolvedInstalledModel{.model_id = r.model_id,
                                .kind = r.kind,
                                .family = r.family,
                                .engine = r.engine,
                                .distribution = r.distribution,
                                .provider = r.provider,
                                .models_root = r.models_root,
                                .display_name = r.display_name,
                                .description = r.description,
                                .install_dir = installed.install_dir,
                                .entry_path = installed.entry_path,
                                .loader = installed.distribution.loader,
                                .runtime_files = std::move(runtime_files),
                                .defaults = std::move(defaults)};
}

std::optional<ResolvedInstalledModel> _verify_installed_state(ModelContext& ctx, const ResolvedModel& r) {
  const int64_t catalog_size = _catalog_size_of(ctx, r);
  const Json entry = ctx.state.get_entry(r.models_root, r.model_id, r.distribution, catalog_size);
  // An entry not recorded as installed is left untouched, so a recorded error or a running
  // download survives this check.
  if (is_empty(_member_or(entry, "installed", Json()))) return std::nullopt;
  const Json install_dir = _member_or(entry, "install_dir", Json());
  const Json entry_path = _member_or(entry, "entry_path", Json());
  if (is_empty(install_dir) || is_empty(entry_path)) {
    _mark_model_not_installed(ctx, r);
    return std::nullopt;
  }
  std::error_code ec;
  // A path that cannot be examined counts as missing, since exists then returns false.
  if (!fs::exists(_text_form(install_dir), ec) || !fs::exists(_text_form(entry_path), ec)) {
    _mark_model_not_installed(ctx, r);
    return std::nullopt;
  }
  std::optional<ResolvedInstalledModel> model;
  try {
    model = _to_resolved_installed_model(ctx, r);
  } catch (const Error& e) {
    // Only a missing file or unreadable content proves the installation broken. Other errors, such
    // as the library not being loadable, say nothing about it, so they pass on and the entry keeps
    // its installed mark.
    if (e.kind() != ErrorKind::kFileNotFound && !_is_value_like(e)) throw;
    _mark_model_not_installed(ctx, r);
    return std::nullopt;
  }
  // Takes the paths from the store, so an entry whose recorded paths differ is brought in line,
  // and passes the recorded install date back in so that only the verification time moves.
  _mark_model_installed(ctx, r, model->entry_path, model->install_dir, _opt_text(_member_or(entry, "installed_at", Json())),
                        ctx.now_iso());
  return model;
}

}  // namespace sonara::weightkit

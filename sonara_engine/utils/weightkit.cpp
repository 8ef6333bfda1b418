#include "sonara_engine/utils/weightkit.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <system_error>

#include "common/purepath.h"
#include "common/textform.h"
#include "sonara_engine/utils/common.h"
#include "sonara_engine/utils/dirhelpers.h"
#include "sonara_engine/utils/log.h"

namespace sonara::weightkit {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLibraryMissing = "未安装 voxmill，请先确保依赖已正确安装。";

struct LegacyAlias {
  const char* alias;
  const char* model_id;
  const char* distribution;
};
// Legacy model-size alias -> (model id, distribution).
constexpr LegacyAlias kLegacyWhisperModelMap[] = {{"small", "whisper-small", "pywhispercpp-ggml"}};

std::mutex g_source_mu;
std::optional<fs::path> g_source_override;  // guarded by g_source_mu

std::mutex g_api_mu;
std::optional<SpeechLibraryApi> g_api_override;  // guarded by g_api_mu
bool g_api_unavailable = false;                  // guarded by g_api_mu

// One migration at a time: two calls for one root must not undo each other.
std::mutex g_migrate_mu;
std::set<std::string> g_migrated_roots;  // guarded by g_migrate_mu

Json member_or(const Json& obj, const char* key, Json fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it == obj.end() ? fallback : *it;
}

// A field the listing needs; its absence fails the whole listing.
const Json& need(const Json& obj, const char* key) {
  if (!obj.is_object()) throw TypeError(std::string("模型目录条目不是 JSON 对象，无法读取字段 `") + key + "`。");
  auto it = obj.find(key);
  if (it == obj.end()) throw KeyError(std::string("模型目录缺少字段 `") + key + "`。");
  return *it;
}

bool equals_text(const Json& value, const std::string& text) {
  return value.is_string() && value.get<std::string>() == text;
}

std::optional<std::string> opt_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}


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

// entry_relpath "", "." -> the folder itself.
fs::path join_entry(const fs::path& dir, const std::string& relpath) {
  if (relpath.empty() || relpath == ".") return dir;
  return dir / relpath;
}

void move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) {
    throw FileSystemError("无法移动文件: " + from.string() + " -> " + to.string() + " (" + ec.message() + ")");
  }
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) throw FileSystemError("无法复制文件: " + from.string() + " -> " + to.string() + " (" + ec.message() + ")");
  fs::remove(from, ec);
  if (ec) throw FileSystemError("无法删除文件: " + from.string() + " (" + ec.message() + ")");
}

StoreQuery store_query_of(const ResolvedModel& r, bool with_engine = true) {
  return StoreQuery{r.distribution, with_engine ? std::optional<std::string>(r.engine) : std::nullopt, r.provider,
                    r.models_root};
}

Json ids_payload(const ResolvedModel& r) {
  Json p = Json::object();
  p["model_id"] = r.model_id;
  p["distribution_id"] = r.distribution;
  return p;
}

Json size_detail(int64_t current, int64_t target) {
  Json d = Json::object();
  d["current_size"] = current;
  d["target_size"] = target;
  d["filename"] = nullptr;
  return d;
}

bool is_value_like(const Error& e) {
  return e.kind() == ErrorKind::kValue || e.kind() == ErrorKind::kJsonDecode;
}

// The artifact size the user catalog gives for the resolved distribution.
int64_t catalog_size_of(const ResolvedModel& r) { return _catalog_target_size(r.model_id, r.distribution, r.engine); }

// Changes the state entry of a resolved choice; a fresh entry starts from the
// catalog size, which the change also receives.
void update_resolved_entry(const ResolvedModel& r, const std::function<void(Json&, int64_t)>& change) {
  const int64_t catalog_size = catalog_size_of(r);
  _update_state_entry(
      r.models_root, r.model_id, r.distribution, [&](Json& e) { change(e, catalog_size); }, catalog_size);
}

ResolvedModel resolve_query(const std::string& model_id, const ModelQuery& q) {
  return _resolve_model_selection(SelectionArgs{model_id, q.distribution, q.engine, q.provider, q.models_root});
}

}  // namespace

// ---- locations and the library -------------------------------------------------

fs::path DEFAULT_CATALOG_SOURCE() {
  {
    std::lock_guard<std::mutex> lock(g_source_mu);
    if (g_source_override) return *g_source_override;
  }
  static const fs::path source = _absolute_resolved(get_file(CATALOG_FILENAME));
  return source;
}

void _set_default_catalog_source_for_testing(const std::optional<fs::path>& path) {
  std::lock_guard<std::mutex> lock(g_source_mu);
  g_source_override = path;
}

SpeechLibraryApi _require_voxmill_runtime_api() {
  {
    std::lock_guard<std::mutex> lock(g_api_mu);
    if (g_api_unavailable) {
      throw RuntimeError(kLibraryMissing,
                         std::make_exception_ptr(MissingFacilityError("voxmill 模型库不可用。")));
    }
    if (g_api_override) return *g_api_override;
  }
  try {
    return voxmill_store_api();
  } catch (const MissingFacilityError&) {
    throw RuntimeError(kLibraryMissing, std::current_exception());
  }
}

std::function<voxmill::ModelManifest(const std::string&)> _require_manifest_api() {
  return _require_voxmill_runtime_api().get_model_manifest;
}

void _set_speech_library_for_testing(std::optional<SpeechLibraryApi> api, bool unavailable) {
  std::lock_guard<std::mutex> lock(g_api_mu);
  g_api_override = std::move(api);
  g_api_unavailable = unavailable;
}

// ---- selection ---------------------------------------------------------------

ResolvedModel _resolve_model_selection(const SelectionArgs& args) {
  std::optional<std::string> model_id = args.model_id;
  std::optional<std::string> distribution = args.distribution;
  std::optional<std::string> engine = args.engine;
  if (args.legacy_model) {
    const LegacyAlias* found = nullptr;
    for (const auto& a : kLegacyWhisperModelMap) {
      if (*args.legacy_model == a.alias) found = &a;
    }
    if (!found) throw ValueError("旧模型别名 `" + *args.legacy_model + "` 已不再支持。");
    model_id = found->model_id;
    distribution = found->distribution;
    if (!engine) engine = DEFAULT_ENGINE;
  }
  if (!model_id) model_id = (args.kind && *args.kind == "vad") ? DEFAULT_VAD_MODEL_ID : DEFAULT_MODEL;

  const SpeechLibraryApi api = _require_voxmill_runtime_api();
  const voxmill::ModelManifest manifest = api.get_model_manifest(*model_id);
  if (args.kind && manifest.kind != *args.kind) {
    throw ValueError("模型 `" + *model_id + "` 不是 `" + *args.kind + "` 类型。");
  }
  const std::string provider = _normalize_provider_preference(args.provider);
  const voxmill::ResolvedDistribution chosen =
      api.resolve_distribution(*model_id, StoreQuery{distribution, engine, provider, std::nullopt});
  const std::string root = resolve_models_root(args.models_root).string();
  return ResolvedModel{manifest.model_id,        manifest.kind, manifest.family,       chosen.distribution.engine,
                       chosen.distribution.id,   provider,      root,                  manifest.display_name,
                       manifest.description};
}

ResolvedModel resolve_asr_model(const AsrChoice& c) {
  return _resolve_model_selection(
      SelectionArgs{c.model_id, c.distribution, c.engine, c.provider, c.models_root, "asr", c.legacy_model});
}

ResolvedModel get_default_model(const std::optional<std::string>& models_root) {
  return resolve_asr_model(AsrChoice{DEFAULT_MODEL, std::nullopt, DEFAULT_ENGINE, std::nullopt, models_root});
}

ResolvedModel resolve_legacy_model(const std::string& model_size, const std::optional<std::string>& provider,
                                   const std::optional<std::string>& models_root) {
  AsrChoice c;
  c.legacy_model = model_size;
  c.provider = provider;
  c.models_root = models_root;
  return resolve_asr_model(c);
}

Json upgrade_legacy_task_config(const Json& config) {
  if (!config.is_object()) throw TypeError("config 必须是字典。");
  Json upgraded = config;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    Json v = member_or(upgraded, key, Json());
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) throw TypeError(std::string("`") + key + "` 必须是文本或 None。");
    return v.get<std::string>();
  };
  const auto model_id = text_of("model_id");
  const auto distribution = text_of("distribution");
  const auto engine = text_of("engine");
  const auto models_root = text_of("models_root");
  const std::string provider = _normalize_provider_preference(text_of("provider"));

  ResolvedModel r;
  if (model_id && !model_id->empty() && distribution && !distribution->empty()) {
    r = resolve_asr_model(AsrChoice{model_id, distribution, engine, provider, models_root});
  } else {
    // Older settings: only the model-size alias counts; without one the
    // default model is chosen.
    std::optional<std::string> legacy = text_of("model");
    if (!legacy || legacy->empty()) legacy = text_of("model_size");
    AsrChoice c;
    c.legacy_model = legacy;
    c.provider = provider;
    c.models_root = models_root;
    r = resolve_asr_model(c);
  }
  upgraded["model_id"] = r.model_id;
  upgraded["family"] = r.family;
  upgraded["engine"] = r.engine;
  upgraded["distribution"] = r.distribution;
  upgraded["provider"] = r.provider;
  upgraded["models_root"] = r.models_root;
  return upgraded;
}

// ---- legacy layout -------------------------------------------------------------

void _write_install_state(const fs::path& install_dir, const std::string& model_id,
                          const std::string& distribution) {
  Json state = Json::object();
  state["model_id"] = model_id;
  state["distribution_id"] = distribution;
  state["installed_at"] = _utc_now_iso();
  state["source"] = "sonara-legacy-migration";
  write_text_atomic(install_dir / "install_state.json", dump_json(state) + "\n");
}

fs::path _materialize_legacy_distribution(const std::string& model_id, const std::string& distribution,
                                          const std::vector<std::pair<std::string, fs::path>>& source_files,
                                          const fs::path& models_root) {
  const auto get_manifest = _require_manifest_api();
  const voxmill::ModelManifest manifest = get_manifest(model_id);
  const voxmill::DistributionManifest& dist = manifest.get_distribution(distribution);
  const fs::path model_dir = models_root / model_id;
  const fs::path dist_dir = model_dir / distribution;
  std::error_code ec;
  if (fs::exists(dist_dir, ec)) return join_entry(dist_dir, dist.runtime.entry_relpath);

  const bool made_model_dir = !fs::exists(model_dir, ec);
  _ensure_directory(model_dir);
  // Built beside its final place and renamed in, so a crash never leaves a
  // half-built distribution that the store would refuse for ever.
  static std::atomic<unsigned> counter{0};
  const fs::path staging = models_root / (".migrating-" + model_id + "-" + distribution + "-" +
                                          std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  std::vector<std::pair<fs::path, fs::path>> moved;  // (legacy place, staged place)
  try {
    _ensure_directory(staging);
    for (const auto& [place, source] : source_files) {
      // A single legacy file is the runtime entry of its distribution: put it
      // where the manifest's entry names it, so the store accepts the result
      // even when its file name differs from the legacy layout's.
      std::string relpath = place;
      if (source_files.size() == 1 && dist.runtime.path_type == "file" && is_safe_relpath(dist.runtime.entry_relpath)) {
        relpath = dist.runtime.entry_relpath;
      }
      if (!is_safe_relpath(relpath)) throw ValueError("迁移目标路径不合法: " + relpath);
      const fs::path target = staging / relpath;
      _ensure_directory(target.parent_path());
      move_file(source, target);
      moved.emplace_back(source, target);
    }
    write_text_atomic(staging / "voxmill_model.json", manifest.to_json() + "\n");
    _write_install_state(staging, model_id, distribution);
    for (const auto& required : dist.runtime.required_files) {
      if (!fs::exists(staging / required, ec)) {
        throw FileNotFoundError("迁移后缺少必需文件: " + (dist_dir / required).string());
      }
    }
    logger().info("已迁移旧模型到受管目录: %s / %s", model_id, distribution);
    fs::rename(staging, dist_dir, ec);
    if (ec) throw FileSystemError("无法移动目录: " + staging.string() + " -> " + dist_dir.string() + " (" + ec.message() + ")");
  } catch (...) {
    // The legacy files go back to where the user left them.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      try {
        move_file(it->second, it->first);
      } catch (...) {
      }
    }
    fs::remove_all(staging, ec);
    if (made_model_dir) fs::remove(model_dir, ec);  // only when still empty
    throw;
  }
  return join_entry(dist_dir, dist.runtime.entry_relpath);
}

Json migrate_legacy_model_layout(const std::optional<std::string>& models_root) {
  const fs::path root = resolve_models_root(models_root);
  const std::string key = root.string();
  std::lock_guard<std::mutex> lock(g_migrate_mu);
  if (g_migrated_roots.count(key)) return Json::object();
  Json migrated = Json::object();
  std::error_code ec;

  std::optional<fs::path> speech_source;
  for (const char* name : {"small.bin", "ggml-small.bin"}) {
    if (fs::exists(root / name, ec)) {
      speech_source = root / name;
      break;
    }
  }
  if (speech_source && !fs::exists(root / "whisper-small" / "pywhispercpp-ggml", ec)) {
    fs::path entry = _materialize_legacy_distribution("whisper-small", "pywhispercpp-ggml",
                                                      {{"payload/ggml-small.bin", *speech_source}}, root);
    migrated["whisper-small/pywhispercpp-ggml"] = entry.string();
  }
  const fs::path vad_source = root / "vad" / "silero_vad_v4.onnx";
  if (fs::exists(vad_source, ec) && !fs::exists(root / DEFAULT_VAD_MODEL_ID / DEFAULT_VAD_DISTRIBUTION, ec)) {
    fs::path entry = _materialize_legacy_distribution(DEFAULT_VAD_MODEL_ID, DEFAULT_VAD_DISTRIBUTION,
                                                      {{"payload/model.onnx", vad_source}}, root);
    migrated[std::string(DEFAULT_VAD_MODEL_ID) + "/" + DEFAULT_VAD_DISTRIBUTION] = entry.string();
  }
  g_migrated_roots.insert(key);
  return migrated;
}

void _reset_migrated_roots_for_testing() {
  std::lock_guard<std::mutex> lock(g_migrate_mu);
  g_migrated_roots.clear();
}

// ---- user catalog -------------------------------------------------------------------

std::string refresh_model_catalog(const std::optional<std::string>& source_path) {
  fs::path source = (source_path && !source_path->empty()) ? _absolute_resolved(_expand_user(*source_path))
                                                           : DEFAULT_CATALOG_SOURCE();
  std::error_code ec;
  if (!fs::exists(source, ec)) throw FileNotFoundError("模型目录源文件不存在: " + source.string());
  const std::string target = get_model_catalog_path();
  _ensure_directory(fs::path(target).parent_path());
  const std::string bytes = read_text_file(source);
  // A temporary file renamed over the copy: a reader never sees half a catalog.
  write_text_atomic(target, bytes);
  auto mtime = fs::last_write_time(source, ec);
  if (!ec) fs::last_write_time(target, mtime, ec);
  auto perms = fs::status(source, ec).permissions();
  if (!ec) fs::permissions(target, perms, ec);
  logger().info("模型目录已刷新: %s -> %s", source.string(), target);
  return target;
}

Json load_model_catalog(bool refresh_if_missing) {
  const std::string path = get_model_catalog_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (!refresh_if_missing) throw FileNotFoundError("模型目录文件不存在: " + path);
    refresh_model_catalog();
  }
  Json doc = read_json_file(path);
  if (!doc.is_object()) throw TypeError("模型目录的顶层必须是 JSON 对象: " + path);
  return doc;
}

namespace {

const Json& list_of(const Json& obj, const char* key, Json& storage) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    storage = Json::array();
    return storage;
  }
  if (!it->is_array()) throw TypeError(std::string("模型目录字段 `") + key + "` 必须是列表。");
  return *it;
}

}  // namespace

std::vector<Json> list_downloadable_models(const std::optional<std::string>& kind,
                                           const std::optional<std::string>& models_root) {
  const Json doc = load_model_catalog();
  const std::string root = resolve_models_root(models_root).string();
  std::vector<Json> rows;
  Json empty_models;
  for (const Json& model : list_of(doc, "models", empty_models)) {
    if (kind && !equals_text(member_or(model, "kind", Json()), *kind)) continue;
    Json empty_dists;
    const Json& dists = model.is_object() ? list_of(model, "distributions", empty_dists) : empty_dists;
    for (const Json& dist : dists) {
      if (is_empty(member_or(dist, "downloadable", Json()))) continue;
      Json row = Json::object();
      row["model_id"] = need(model, "model_id");
      row["kind"] = need(model, "kind");
      row["family"] = need(model, "family");
      row["display_name"] = need(model, "display_name");
      row["description"] = need(model, "description");
      row["default_distribution"] = need(model, "default_distribution");
      row["distribution"] = need(dist, "id");
      row["engine"] = need(dist, "engine");
      row["loader"] = need(dist, "loader");
      row["format"] = need(dist, "format");
      row["downloadable"] = need(dist, "downloadable");
      row["language_support"] = member_or(dist, "language_support", Json());
      const Json& artifact = need(dist, "artifact");
      row["artifact_kind"] = need(artifact, "kind");
      row["artifact_size"] = need(artifact, "size");
      row["artifact_sha256"] = need(artifact, "sha256");
      row["source"] = need(dist, "source");
      row["supports"] = need(dist, "supports");
      row["runtime"] = need(dist, "runtime");
      row["models_root"] = root;
      const Json& size = row["artifact_size"];
      const int64_t target = is_empty(size) ? 0 : _read_int(size);
      const Json entry =
          _get_state_entry(root, _text_form(row["model_id"]), _text_form(row["distribution"]), target);
      row["installed"] = !is_empty(member_or(entry, "installed", Json()));
      row["status"] = member_or(entry, "status", "not_installed");
      row["download"] = member_or(entry, "download", Json::object());
      row["last_error"] = member_or(entry, "last_error", Json());
      row["install_dir"] = member_or(entry, "install_dir", Json());
      row["entry_path"] = member_or(entry, "entry_path", Json());
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

Json _find_catalog_distribution(const std::string& model_id, const std::optional<std::string>& distribution,
                                const std::optional<std::string>& engine) {
  const Json doc = load_model_catalog();
  Json empty_models;
  const Json* model = nullptr;
  for (const Json& m : list_of(doc, "models", empty_models)) {
    if (equals_text(member_or(m, "model_id", Json()), model_id)) {
      model = &m;
      break;
    }
  }
  if (!model) throw ValueError("模型目录中不存在 `" + model_id + "`。");
  Json empty_dists;
  const Json& dists = list_of(*model, "distributions", empty_dists);
  if (distribution) {
    for (const Json& d : dists) {
      if (equals_text(member_or(d, "id", Json()), *distribution)) return d;
    }
    throw ValueError("模型 `" + model_id + "` 中未找到 distribution `" + *distribution + "`。");
  }
  if (engine) {
    std::vector<const Json*> matches;
    for (const Json& d : dists) {
      if (equals_text(member_or(d, "engine", Json()), *engine)) matches.push_back(&d);
    }
    if (matches.empty()) throw ValueError("模型 `" + model_id + "` 中未找到 engine `" + *engine + "`。");
    if (matches.size() > 1) {
      throw ValueError("模型 `" + model_id + "` 在 engine `" + *engine + "` 下存在多个 distribution，请显式指定 distribution。");
    }
    return *matches.front();
  }
  const Json default_id = member_or(*model, "default_distribution", Json());
  for (const Json& d : dists) {
    Json id = member_or(d, "id", Json());
    if (!default_id.is_null() && !id.is_null() && id == default_id) return d;
  }
  if (!dists.empty()) return dists.front();
  throw ValueError("模型 `" + model_id + "` 在 catalog 中没有可下载 distribution。");
}

// ---- progress and install marks --------------------------------------------------------

int64_t _catalog_target_size(const std::string& model_id, const std::optional<std::string>& distribution,
                             const std::optional<std::string>& engine) {
  Json record;
  try {
    record = _find_catalog_distribution(model_id, distribution, engine);
  } catch (const std::exception&) {
    return 0;
  }
  const Json artifact = member_or(record, "artifact", Json::object());
  if (!artifact.is_object()) throw TypeError("模型目录中的 artifact 不是 JSON 对象。");
  const Json size = member_or(artifact, "size", 0);
  if (is_empty(size)) return 0;
  try {
    return _read_int(size);
  } catch (const ValueError&) {
    return 0;
  }
}

void _set_download_state(const std::string& models_root, const std::string& model_id,
                         const std::string& distribution, const Json& updates) {
  const int64_t catalog_size = _catalog_target_size(model_id, distribution);
  auto has = [&](const char* key) { return updates.is_object() && updates.contains(key); };
  _update_state_entry(
      models_root, model_id, distribution,
      [&](Json& entry) {
        Json& download = entry["download"];
        std::optional<std::string> status_word;
        if (has("status") && !updates.at("status").is_null()) {
          entry["status"] = updates.at("status");
          status_word = _text_form(updates.at("status"));
        }
        const bool detail_is_map = has("detail") && updates.at("detail").is_object();
        if (detail_is_map) {
          const Json& detail = updates.at("detail");
          if (detail.contains("current_size")) download["current_size"] = _read_int(detail.at("current_size"));
          if (detail.contains("target_size")) download["target_size"] = _read_int(detail.at("target_size"));
          if (detail.contains("filename")) download["filename"] = detail.at("filename");
          download["updated_at"] = _utc_now_iso();
          if (status_word == "resolving") {
            download["phase"] = "resolving";
          } else if (status_word == "downloading" || status_word == "downloading_detail") {
            download["phase"] = "downloading";
          } else if (status_word == "finished") {
            download["phase"] = "finished";
          }
        }
        if (has("percent") && !detail_is_map) {
          const double percent = read_float(updates.at("percent"));
          if (_read_int(member_or(download, "target_size", 0)) <= 0) download["target_size"] = catalog_size;
          const int64_t target = _read_int(download["target_size"]);
          if (target > 0) {
            download["current_size"] = static_cast<int64_t>(std::trunc(static_cast<double>(target) * percent / 100.0));
          }
          download["updated_at"] = _utc_now_iso();
        }
        if (has("downloading")) {
          const bool downloading = !is_empty(updates.at("downloading"));
          if (downloading && equals_text(entry["status"], "not_installed")) {
            entry["status"] = "queued";
            download["phase"] = "queued";
            download["updated_at"] = _utc_now_iso();
          } else if (!downloading && equals_text(entry["status"], "finished")) {
            download["phase"] = "finished";
          }
        }
        if (has("last_error")) {
          const Json& err = updates.at("last_error");
          if (err.is_null()) {
            entry["last_error"] = nullptr;
          } else if (err.is_object()) {
            entry["last_error"] = err;
          } else {
            const std::string text = _text_form(err);
            entry["last_error"] = _build_error_info(_classify_model_error(text), text);
          }
        }
        if (has("installed")) entry["installed"] = !is_empty(updates.at("installed"));
        for (const char* key : {"install_dir", "entry_path", "installed_at", "verified_at"}) {
          if (has(key)) entry[key] = updates.at(key);
        }
      },
      catalog_size);
}

Json _get_download_state(const std::string& models_root, const std::string& model_id,
                         const std::string& distribution) {
  const int64_t catalog_size = _catalog_target_size(model_id, distribution);
  const Json entry = _get_state_entry(models_root, model_id, distribution, catalog_size);
  const Json detail = member_or(entry, "download", Json::object());
  const int64_t target = _read_int(member_or(detail, "target_size", 0));
  int64_t current = _read_int(member_or(detail, "current_size", 0));
  const Json status = member_or(entry, "status", Json());
  if (equals_text(status, "installed") && target > 0) current = target;
  const double percent = target > 0 ? static_cast<double>(current) / static_cast<double>(target) * 100.0 : 0.0;
  const bool downloading =
      equals_text(status, "queued") || equals_text(status, "resolving") || equals_text(status, "downloading");
  Json out = Json::object();
  out["downloading"] = downloading;
  out["percent"] = percent;
  out["status"] = status;
  out["last_error"] = member_or(entry, "last_error", Json());
  out["detail"] = detail;
  return out;
}

void _mark_model_not_installed(const ResolvedModel& r, bool keep_last_error) {
  update_resolved_entry(r, [&](Json& e, int64_t catalog_size) {
    e["installed"] = false;
    e["status"] = "not_installed";
    e["install_dir"] = nullptr;
    e["entry_path"] = nullptr;
    e["installed_at"] = nullptr;
    e["verified_at"] = _utc_now_iso();
    e["download"] = _default_download_info(catalog_size);
    if (!keep_last_error) e["last_error"] = nullptr;
  });
}

void _mark_model_installed(const ResolvedModel& r, const std::string& entry_path, const std::string& install_dir,
                           const std::optional<std::string>& installed_at,
                           const std::optional<std::string>& verified_at) {
  update_resolved_entry(r, [&](Json& e, int64_t catalog_size) {
    e["installed"] = true;
    e["status"] = "installed";
    e["install_dir"] = install_dir;
    e["entry_path"] = entry_path;
    if (installed_at && !installed_at->empty()) {
      e["installed_at"] = *installed_at;
    } else if (is_empty(member_or(e, "installed_at", Json()))) {
      e["installed_at"] = _utc_now_iso();
    }
    e["verified_at"] = (verified_at && !verified_at->empty()) ? *verified_at : _utc_now_iso();
    e["last_error"] = nullptr;
    Json& d = e["download"];
    d["phase"] = "finished";
    d["current_size"] = catalog_size;
    d["target_size"] = catalog_size;
    d["updated_at"] = _utc_now_iso();
  });
}

void _mark_model_error(const ResolvedModel& r, const std::string& code, const std::string& message,
                       const std::optional<std::string>& detail) {
  update_resolved_entry(r, [&](Json& e, int64_t) {
    e["installed"] = false;
    e["status"] = "error";
    e["last_error"] = _build_error_info(code, message, detail);
    Json& d = e["download"];
    d["phase"] = "failed";
    d["updated_at"] = _utc_now_iso();
  });
}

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
    start = end + 1;
  }
  std::string dir = pp_normalize(entry_path);
  for (size_t i = 0; i < parts; ++i) dir = pp_parent(dir);
  return dir;
}

ResolvedInstalledModel _to_resolved_installed_model(const ResolvedModel& r) {
  const SpeechLibraryApi api = _require_voxmill_runtime_api();
  const StoreInstalledModel installed = api.get_installed_model(r.model_id, store_query_of(r));
  Json runtime_files = Json::object();
  for (auto it = installed.runtime_files.begin(); it != installed.runtime_files.end(); ++it) {
    runtime_files[it.key()] = _text_form(*it);
  }
  Json defaults = installed.distribution.runtime.defaults.is_object() ? installed.distribution.runtime.defaults
                                                                       : Json::object();
  return ResolvedInstalledModel{r.model_id,       r.kind,     r.family,     r.engine,
                                r.distribution,   r.provider, r.models_root, r.display_name,
                                r.description,    installed.install_dir,      installed.entry_path,
                                installed.distribution.loader, runtime_files, defaults};
}

std::optional<ResolvedInstalledModel> _verify_installed_state(const ResolvedModel& r) {
  const int64_t catalog_size = catalog_size_of(r);
  const Json entry = _get_state_entry(r.models_root, r.model_id, r.distribution, catalog_size);
  if (is_empty(member_or(entry, "installed", Json()))) return std::nullopt;
  const Json install_dir = member_or(entry, "install_dir", Json());
  const Json entry_path = member_or(entry, "entry_path", Json());
  if (is_empty(install_dir) || is_empty(entry_path)) {
    _mark_model_not_installed(r);
    return std::nullopt;
  }
  std::error_code ec;
  if (!fs::exists(_text_form(install_dir), ec) || !fs::exists(_text_form(entry_path), ec)) {
    _mark_model_not_installed(r);
    return std::nullopt;
  }
  std::optional<ResolvedInstalledModel> model;
  try {
    model = _to_resolved_installed_model(r);
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::kFileNotFound && !is_value_like(e)) throw;
    _mark_model_not_installed(r);
    return std::nullopt;
  }
  _mark_model_installed(r, model->entry_path, model->install_dir, opt_string(member_or(entry, "installed_at", Json())),
                        _utc_now_iso());
  return model;
}

// ---- status and installing ---------------------------------------------------------------

Json get_model_install_status(const std::string& model_id, const ModelQuery& q, bool verify_paths) {
  migrate_legacy_model_layout(q.models_root);
  const ResolvedModel r = resolve_query(model_id, q);
  const int64_t catalog_size = catalog_size_of(r);
  Json entry = _get_state_entry(r.models_root, r.model_id, r.distribution, catalog_size);
  bool installed = !is_empty(member_or(entry, "installed", Json()));
  Json entry_path = member_or(entry, "entry_path", Json());
  Json install_dir = member_or(entry, "install_dir", Json());
  Json runtime_files = Json::object();
  if (verify_paths) {
    const auto verified = _verify_installed_state(r);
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
    entry = _get_state_entry(r.models_root, r.model_id, r.distribution, catalog_size);
  }
  const Json summary = _get_download_state(r.models_root, r.model_id, r.distribution);
  const Json stored_status = member_or(entry, "status", Json());
  std::string status =
      !is_empty(stored_status) ? _text_form(stored_status) : (installed ? "installed" : "not_installed");
  if (installed && status == "not_installed") status = "installed";

  Json out = Json::object();
  out["model_id"] = r.model_id;
  out["kind"] = r.kind;
  out["family"] = r.family;
  out["engine"] = r.engine;
  out["distribution"] = r.distribution;
  out["provider"] = r.provider;
  out["models_root"] = r.models_root;
  out["display_name"] = r.display_name;
  out["description"] = r.description;
  out["installed"] = installed;
  out["downloading"] = summary["downloading"];
  out["percent"] = summary["percent"];
  out["status"] = status;
  out["last_error"] = member_or(entry, "last_error", Json());
  out["detail"] = summary["detail"];
  out["entry_path"] = entry_path;
  out["install_dir"] = install_dir;
  out["runtime_files"] = runtime_files;
  out["verified_at"] = member_or(entry, "verified_at", Json());
  out["installed_at"] = member_or(entry, "installed_at", Json());
  out["download"] = member_or(entry, "download", Json::object());
  return out;
}

ProgressCallback _build_progress_wrapper(const ResolvedModel& resolved, ProgressCallback progress_callback) {
  return [r = resolved, cb = std::move(progress_callback)](const std::string& status, const ProgressPayload& payload) {
    auto update = [&](bool downloading, const char* word, Json detail) {
      Json u = Json::object();
      u["downloading"] = downloading;
      u["status"] = word;
      u["last_error"] = nullptr;
      u["detail"] = std::move(detail);
      _set_download_state(r.models_root, r.model_id, r.distribution, u);
    };
    if (status == "downloading") {
      int64_t current = 0;
      int64_t total = 0;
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
      update(true, "downloading", size_detail(current, total));
    } else if (status == "downloading_detail") {
      const Json* map = voxmill::progress_map(payload);
      Json detail = map ? *map : Json();
      if (const auto* pair = voxmill::progress_pair(payload)) detail = Json::array({pair->first, pair->second});
      update(true, "downloading", detail);
    } else if (status == "resolving") {
      update(true, "resolving", size_detail(0, catalog_size_of(r)));
    } else if (status == "finished") {
      const int64_t current = catalog_size_of(r);
      const int64_t target = catalog_size_of(r);
      update(false, "finished", size_detail(current, target));
    }
    if (cb) cb(status, payload);
  };
}

std::string ensure_model_installed(const std::string& model_id, const InstallOptions& o) {
  migrate_legacy_model_layout(o.models_root);
  const ResolvedModel r =
      _resolve_model_selection(SelectionArgs{model_id, o.distribution, o.engine, o.provider, o.models_root});
  const Json record = _find_catalog_distribution(r.model_id, r.distribution, r.engine);

  // An installed distribution is used whatever the catalog says about
  // downloading it; only a download needs the catalog's consent.
  const Json status = get_model_install_status(
      r.model_id, ModelQuery{r.distribution, r.engine, r.provider, r.models_root}, /*verify_paths=*/true);
  if (!is_empty(status["installed"]) && !o.force) {
    const std::string entry_path = _text_form(status["entry_path"]);
    _mark_model_installed(r, entry_path, _text_form(status["install_dir"]), opt_string(status["installed_at"]),
                          _utc_now_iso());
    if (o.progress_callback) o.progress_callback("finished", ids_payload(r));
    return entry_path;
  }

  if (is_empty(member_or(record, "downloadable", Json()))) {
    // The state file may not know a copy the store holds (a failed forced
    // reinstall keeps the old one): ask the store before refusing.
    std::optional<ResolvedInstalledModel> held;
    try {
      held = _to_resolved_installed_model(r);
    } catch (const Error& e) {
      if (e.kind() != ErrorKind::kFileNotFound && !is_value_like(e)) throw;
    }
    if (held && !o.force) {
      _mark_model_installed(r, held->entry_path, held->install_dir);
      return held->entry_path;
    }
    const std::string message =
        "模型 `" + r.model_id + "` 的 distribution `" + r.distribution + "` 当前尚未提供自动下载。";
    _mark_model_error(r, "not_downloadable", message, message);
    throw ModelDownloadError(message);
  }

  const SpeechLibraryApi api = _require_voxmill_runtime_api();
  const ProgressCallback wrapper = _build_progress_wrapper(r, o.progress_callback);
  {
    Json queued = Json::object();
    queued["downloading"] = true;
    queued["status"] = "queued";
    queued["last_error"] = nullptr;
    queued["detail"] = size_detail(0, catalog_size_of(r));
    _set_download_state(r.models_root, r.model_id, r.distribution, queued);
  }
  try {
    const StoreQuery q = store_query_of(r);
    // A forced install reaches the store as such, so it can replace a broken
    // installation instead of loading it again.
    const std::string entry_path =
        o.force ? api.install_model(r.model_id, q, /*force=*/true, wrapper) : api.ensure_model(r.model_id, q, wrapper);
    const Json runtime = member_or(record, "runtime", Json::object());
    const std::string relpath = _text_form(member_or(runtime, "entry_relpath", ""));
    _mark_model_installed(r, entry_path, _resolve_install_dir_from_entry_path(entry_path, relpath));
    return entry_path;
  } catch (...) {
    const std::exception_ptr cause = std::current_exception();
    const std::string message = error_text(cause);
    _mark_model_error(r, _classify_model_error(message), message, message);
    if (o.progress_callback) {
      Json payload = ids_payload(r);
      payload["message"] = message;
      o.progress_callback("error", payload);
    }
    throw ModelDownloadError(message, cause);
  }
}

std::string download_model(const std::string& model_id, const InstallOptions& options) {
  if (!options.distribution) throw TypeError("download_model() 缺少必需参数: 'distribution'");
  return ensure_model_installed(model_id, options);
}

// ---- prepared models and queries ---------------------------------------------------------

namespace {

ResolvedInstalledModel install_and_describe(const ResolvedModel& r, const ProgressCallback& cb, bool force) {
  InstallOptions o;
  o.distribution = r.distribution;
  o.engine = r.engine;
  o.provider = r.provider;
  o.models_root = r.models_root;
  o.progress_callback = cb;
  o.force = force;
  ensure_model_installed(r.model_id, o);
  return _to_resolved_installed_model(r);
}

}  // namespace

ResolvedInstalledModel prepare_asr_model(const PrepareAsrOptions& o) {
  const ResolvedModel r = resolve_asr_model(AsrChoice{o.model_id, o.distribution, o.engine, o.provider, o.models_root});
  return install_and_describe(r, o.progress_callback, o.force);
}

ResolvedInstalledModel prepare_vad_model(const PrepareVadOptions& o) {
  const ResolvedModel r = _resolve_model_selection(SelectionArgs{DEFAULT_VAD_MODEL_ID, DEFAULT_VAD_DISTRIBUTION,
                                                                 std::nullopt, std::nullopt, o.models_root, "vad"});
  return install_and_describe(r, o.progress_callback, o.force);
}

std::string get_model_path(const std::string& model_id, const ModelQuery& q) {
  migrate_legacy_model_layout(q.models_root);
  const ResolvedModel r = resolve_query(model_id, q);
  const auto verified = _verify_installed_state(r);
  if (!verified) throw FileNotFoundError("模型 `" + r.model_id + "` 的分发 `" + r.distribution + "` 尚未安装。");
  return verified->entry_path;
}

bool is_model_downloaded(const std::string& model_id, const ModelQuery& q) {
  try {
    get_model_path(model_id, q);
    return true;
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::kFileNotFound || is_value_like(e)) return false;
    throw;
  }
}

fs::path get_vad_model_path(const std::optional<std::string>& models_root) {
  PrepareVadOptions o;
  o.models_root = models_root;
  return fs::path(prepare_vad_model(o).entry_path);
}

bool is_vad_model_downloaded(const std::optional<std::string>& models_root) {
  try {
    std::error_code ec;
    return fs::exists(get_vad_model_path(models_root), ec);
  } catch (const FileNotFoundError&) {
    return false;
  }
}

bool remove_model(const std::string& model_id, const ModelQuery& q) {
  const ResolvedModel r = resolve_query(model_id, q);
  const SpeechLibraryApi api = _require_voxmill_runtime_api();
  const bool removed = api.remove_model(r.model_id, store_query_of(r, /*with_engine=*/!q.distribution.has_value()));
  if (removed) _mark_model_not_installed(r);
  return removed;
}

Json list_engine_capabilities() {
  Json engines = _require_voxmill_runtime_api().list_engines();
  if (!engines.is_object()) throw TypeError("list_engines 必须返回映射。");
  return engines;
}

std::vector<voxmill::ModelManifest> list_catalog_models(const std::optional<std::string>& kind) {
  return _require_voxmill_runtime_api().list_models(kind);
}

}  // namespace sonara::weightkit

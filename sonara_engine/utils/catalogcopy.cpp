#include "sonara_engine/utils/catalogcopy.h"

#include <system_error>

#include "common/errors.h"
#include "sonara_engine/utils/log.h"
#include "sonara_engine/utils/modelstate_internal.h"
#include "sonara_engine/utils/weightkit_internal.h"

namespace sonara::weightkit {

namespace fs = std::filesystem;

namespace {

// A field the listing needs; its absence fails the whole listing.
const Json& need(const Json& obj, const char* key) {
  if (!obj.is_object()) throw TypeError(std::string("模型目录条目不是 JSON 对象，无法读取字段 `") + key + "`。");
  auto it = obj.find(key);
  if (it == obj.end()) throw KeyError(std::string("模型目录缺少字段 `") + key + "`。");
  return *it;
}

}  // namespace

std::string refresh_model_catalog(ModelContext& ctx, const std::optional<std::string>& source_path) {
  fs::path source = (source_path && !source_path->empty()) ? _absolute_resolved(_expand_user(*source_path))
                                                           : ctx.catalog_source;
  std::error_code ec;
  if (!fs::exists(source, ec)) throw FileNotFoundError("模型目录源文件不存在: " + source.string());
  const std::string target = ctx.locations.catalog_path();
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

Json load_model_catalog(ModelContext& ctx, bool refresh_if_missing) {
  const std::string path = ctx.locations.catalog_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (!refresh_if_missing) throw FileNotFoundError("模型目录文件不存在: " + path);
    refresh_model_catalog(ctx, std::nullopt);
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

std::vector<Json> list_downloadable_models(ModelContext& ctx, const std::optional<std::string>& kind,
                                           const std::optional<std::string>& models_root) {
  const Json doc = load_model_catalog(ctx);
  const std::string root = ctx.locations.resolve_models_root(models_root).string();
  std::vector<Json> rows;
  Json empty_models;
  for (const Json& model : list_of(doc, "models", empty_models)) {
    if (kind && !_equals_text(_member_or(model, "kind", Json()), *kind)) continue;
    Json empty_dists;
    const Json& dists = model.is_object() ? list_of(model, "distributions", empty_dists) : empty_dists;
    for (const Json& dist : dists) {
      if (is_empty(_member_or(dist, "downloadable", Json()))) continue;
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
      row["language_support"] = _member_or(dist, "language_support", Json());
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
          ctx.state.get_entry(root, _text_form(row["model_id"]), _text_form(row["distribution"]), target);
      row["installed"] = !is_empty(_member_or(entry, "installed", Json()));
      row["status"] = _member_or(entry, "status", "not_installed");
      row["download"] = _member_or(entry, "download", Json::object());
      row["last_error"] = _member_or(entry, "last_error", Json());
      row["install_dir"] = _member_or(entry, "install_dir", Json());
      row["entry_path"] = _member_or(entry, "entry_path", Json());
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

Json _find_catalog_distribution(ModelContext& ctx, const std::string& model_id,
                                const std::optional<std::string>& distribution, const std::optional<std::string>& engine) {
  const Json doc = load_model_catalog(ctx);
  Json empty_models;
  const Json* model = nullptr;
  for (const Json& m : list_of(doc, "models", empty_models)) {
    if (_equals_text(_member_or(m, "model_id", Json()), model_id)) {
      model = &m;
      break;
    }
  }
  if (!model) throw ValueError("模型目录中不存在 `" + model_id + "`。");
  Json empty_dists;
  const Json& dists = list_of(*model, "distributions", empty_dists);
  if (distribution) {
    for (const Json& d : dists) {
      if (_equals_text(_member_or(d, "id", Json()), *distribution)) return d;
    }
    throw ValueError("模型 `" + model_id + "` 中未找到 distribution `" + *distribution + "`。");
  }
  if (engine) {
    std::vector<const Json*> matches;
    for (const Json& d : dists) {
      if (_equals_text(_member_or(d, "engine", Json()), *engine)) matches.push_back(&d);
    }
    if (matches.empty()) throw ValueError("模型 `" + model_id + "` 中未找到 engine `" + *engine + "`。");
    if (matches.size() > 1) {
      throw ValueError("模型 `" + model_id + "` 在 engine `" + *engine + "` 下存在多个 distribution，请显式指定 distribution。");
    }
    return *matches.front();
  }
  const Json default_id = _member_or(*model, "default_distribution", Json());
  for (const Json& d : dists) {
    Json id = _member_or(d, "id", Json());
    if (!default_id.is_null() && !id.is_null() && id == default_id) return d;
  }
  if (!dists.empty()) return dists.front();
  throw ValueError("模型 `" + model_id + "` 在 catalog 中没有可下载 distribution。");
}

}  // namespace sonara::weightkit

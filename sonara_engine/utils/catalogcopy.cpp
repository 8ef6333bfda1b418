/*
 * A per-user copy of the shipped model catalog is kept usable here and turned into download
 * listings or a single distribution record. Loading creates the copy when it is missing and
 * replaces it when it cannot be parsed, and both the listing and the lookup go through that load.
 * An explicit refresh validates its source before touching the copy. The inner functions work on
 * plain paths and JSON documents; the ones taking a context only supply its paths, clock and
 * install state. Writes share one helper, which replaces the file atomically.
 */
#include "sonara_engine/utils/catalogcopy.h"

#include <system_error>
#include <utility>

#include "common/errors.h"
#include "common/fileread.h"
#include "common/textform.h"
#include "sonara_engine/utils/catalogcopy_internal.h"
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

// Copies needed fields into the row: {row key, catalog key}, in row order.
void copy_needed(Json& row, const Json& from, std::initializer_list<std::pair<const char*, const char*>> fields) {
  for (const auto& [to, key] : fields) row[to] = need(from, key);
}

// The list under `key` (none or null: empty).
const Json& list_of(const Json& obj, const char* key) {
  // Static because the function returns a reference: a missing list still needs an object that
  // outlives the call.
  static const Json kEmpty = Json::array();
  if (!obj.is_object()) return kEmpty;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return kEmpty;
  if (!it->is_array()) throw TypeError(std::string("模型目录字段 `") + key + "` 必须是列表。");
  return *it;
}

// Whether the record's `key` is exactly the text.
bool text_is(const Json& record, const char* key, const std::string& text) {
  return _equals_text(_member_or(record, key, Json()), text);
}

}  // namespace

namespace {

void require_source(const fs::path& source) {
  std::error_code ec;
  // With the error_code overload a failed status query does not throw but yields false, so a path
  // that cannot be examined is also reported as missing.
  if (!fs::exists(source, ec)) throw FileNotFoundError("模型目录源文件不存在: " + source.string());
}

// `bytes` (read from `source`) over `target`, with the source's times and
// permission bits.
void write_catalog_copy(const fs::path& source, const fs::path& target, const std::string& bytes) {
  _ensure_directory(target.parent_path());
  // A temporary file renamed over the copy: a reader never sees half a catalog.
  write_text_atomic(target, bytes);
  // Times and permissions are best effort: the content is already in place, so a failure here is
  // ignored and the copy stays valid.
  std::error_code ec;
  auto mtime = fs::last_write_time(source, ec);
  if (!ec) fs::last_write_time(target, mtime, ec);
  auto perms = fs::status(source, ec).permissions();
  if (!ec) fs::permissions(target, perms, ec);
  logger().info("模型目录已刷新: %s -> %s", source.string(), target.string());
}

JsonLimits catalog_limits() {
  JsonLimits limits;
  limits.max_bytes = MAX_MODEL_CATALOG_BYTES;
  return limits;
}

// Valid JSON such as [] or 3 is still no catalog; this check gives both the load and the refresh
// the same rule. The path serves only the message.
Json catalog_document(Json doc, const fs::path& path) {
  if (!doc.is_object()) throw TypeError("模型目录的顶层必须是 JSON 对象: " + path.string());
  return doc;
}

}  // namespace

void _copy_catalog_file(const fs::path& source, const fs::path& target) {
  require_source(source);
  write_catalog_copy(source, target, read_text_file(source, MAX_MODEL_CATALOG_BYTES));
}

Json _read_catalog_file(const fs::path& path) { return catalog_document(read_json_file(path, catalog_limits()), path); }

void _refresh_catalog_file(const fs::path& source, const fs::path& target) {
  require_source(source);
  // Always throws, so no catch branch below falls through to the write. The reader's own text goes
  // to the log, and the caller gets one uniform ValueError.
  auto refuse = [&source](const std::exception& e) {
    logger().info("模型目录源文件读取失败 %s: %s", source.string(), std::string(e.what()));
    throw ValueError("模型目录源文件不是有效的模型目录: " + source.string() +
                     "。原有模型目录未改动；请指定一个 model_catalog.json 格式的文件。");
  };
  std::string bytes;
  try {
    // Only a regular file is read (a device or a pipe could feed it without
    // end), and only within the catalog's size.
    bytes = read_text_file(source, MAX_MODEL_CATALOG_BYTES);
    // Parsed only as a test and then dropped. The bytes written later are the very ones checked
    // here, so a source that changes in between cannot slip an unchecked version into the copy.
    catalog_document(parse_json(bytes, catalog_limits()), source);
  } catch (const NotRegularFileError& e) {
    refuse(e);
  } catch (const FileTooLongError& e) {
    refuse(e);
  } catch (const JsonDecodeError& e) {
    refuse(e);
  } catch (const TypeError& e) {
    refuse(e);
  }
  write_catalog_copy(source, target, bytes);
}

Json _load_user_catalog(const fs::path& user_copy, const fs::path& shipped, const std::string& now,
                        bool refresh_if_missing) {
  std::error_code ec;
  if (!fs::exists(user_copy, ec)) {
    if (!refresh_if_missing) throw FileNotFoundError("模型目录文件不存在: " + user_copy.string());
    _copy_catalog_file(shipped, user_copy);
  }
  // Declared outside the try so that recovery runs after the handlers have ended. Only a parse
  // error or a wrong top level leads to recovery; any other exception leaves the function with the
  // user's file still in place.
  std::string reason;
  try {
    return _read_catalog_file(user_copy);
  } catch (const JsonDecodeError& e) {
    reason = e.what();
  } catch (const TypeError& e) {
    reason = e.what();
  }
  // Kept beside itself for the user and replaced by the shipped catalog, so
  // every later run works again. The reader's text is for the log only.
  logger().info("模型目录文件读取失败 %s: %s", user_copy.string(), reason);
  // Must come before the copy, which would otherwise overwrite the user's damaged file. If the
  // move throws, the copy is not attempted.
  const fs::path aside = _move_aside(user_copy, now);
  _copy_catalog_file(shipped, user_copy);
  logger().warning("模型目录文件已损坏，已另存为 %s，改用随附的模型目录。", aside.string());
  // A fault in the shipped catalog is the installation's: it is thrown.
  return _read_catalog_file(user_copy);
}

std::vector<Json> _catalog_rows(const Json& doc, const std::optional<std::string>& kind) {
  std::vector<Json> rows;
  for (const Json& model : list_of(doc, "models")) {
    // Filtering comes before the required fields are read, so an incomplete model of another kind
    // does not fail this listing. The same holds for distributions skipped as not downloadable.
    if (kind && !text_is(model, "kind", *kind)) continue;
    for (const Json& dist : list_of(model, "distributions")) {
      if (is_empty(_member_or(dist, "downloadable", Json()))) continue;
      Json row = Json::object();
      // Model fields are repeated in each row: a model with three distributions, two of them
      // downloadable, gives two rows that differ only in their distribution part.
      copy_needed(row, model,
                  {{"model_id", "model_id"}, {"kind", "kind"}, {"family", "family"}, {"display_name", "display_name"},
                   {"description", "description"}, {"default_distribution", "default_distribution"}});
      copy_needed(row, dist,
                  {{"distribution", "id"}, {"engine", "engine"}, {"loader", "loader"}, {"format", "format"},
                   {"downloadable", "downloadable"}});
      // Optional, unlike the fields around it: when absent the row holds null instead of the
      // listing failing with a KeyError.
      row["language_support"] = _member_or(dist, "language_support", Json());
      copy_needed(row, need(dist, "artifact"),
                  {{"artifact_kind", "kind"}, {"artifact_size", "size"}, {"artifact_sha256", "sha256"}});
      copy_needed(row, dist, {{"source", "source"}, {"supports", "supports"}, {"runtime", "runtime"}});
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

Json _pick_catalog_distribution(const Json& doc, const std::string& model_id,
                                const std::optional<std::string>& distribution,
                                const std::optional<std::string>& engine) {
  const Json* model = nullptr;
  for (const Json& m : list_of(doc, "models")) {
    if (text_is(m, "model_id", model_id)) {
      // Points into the caller's document, which outlives this call. The first model with the id
      // wins if it occurs twice.
      model = &m;
      break;
    }
  }
  if (!model) throw ValueError("模型目录中不存在 `" + model_id + "`。");
  const Json& dists = list_of(*model, "distributions");
  // The given distribution, or the only one of the given engine.
  const char* key = distribution ? "id" : "engine";
  // A given distribution takes precedence and the engine is then not compared: asking for id "a"
  // with engine "x" returns "a" even if its record names engine "y".
  if (distribution || engine) {
    const std::string& wanted = distribution ? *distribution : *engine;
    std::vector<const Json*> matches;
    for (const Json& d : dists) {
      if (text_is(d, key, wanted)) matches.push_back(&d);
    }
    if (matches.empty()) {
      throw ValueError("模型 `" + model_id + "` 中未找到 " + (distribution ? "distribution" : "engine") + " `" + wanted +
                       "`。");
    }
    // Several matches are ambiguous only for an engine. When distribution ids repeat, the first
    // record is taken.
    if (matches.size() > 1 && !distribution) {
      throw ValueError("模型 `" + model_id + "` 在 engine `" + wanted + "` 下存在多个 distribution，请显式指定 distribution。");
    }
    return *matches.front();
  }
  const Json default_id = _member_or(*model, "default_distribution", Json());
  for (const Json& d : dists) {
    Json id = _member_or(d, "id", Json());
    // The null checks matter: without them a model with no default and a distribution with no id
    // would compare as equal. A default that names no listed distribution falls through to the
    // first one.
    if (!default_id.is_null() && !id.is_null() && id == default_id) return d;
  }
  if (!dists.empty()) return dists.front();
  throw ValueError("模型 `" + model_id + "` 在 catalog 中没有可下载 distribution。");
}

std::string refresh_model_catalog(ModelContext& ctx, const std::optional<std::string>& source_path) {
  // An empty path counts as none given, so it selects the shipped catalog.
  const fs::path source = (source_path && !source_path->empty()) ? _absolute_resolved(_expand_user(*source_path))
                                                                 : ctx.catalog_source;
  const std::string target = ctx.locations.catalog_path();
  _refresh_catalog_file(source, target);
  return target;
}

Json load_model_catalog(ModelContext& ctx, bool refresh_if_missing) {
  return _load_user_catalog(ctx.locations.catalog_path(), ctx.catalog_source, ctx.now_iso(), refresh_if_missing);
}

std::vector<Json> list_downloadable_models(ModelContext& ctx, const std::optional<std::string>& kind,
                                           const std::optional<std::string>& models_root) {
  // This load may create or repair the per-user catalog before the rows are built.
  std::vector<Json> rows = _catalog_rows(load_model_catalog(ctx), kind);
  // A listing only reads: the root is named, not created.
  const std::string root = ctx.locations.models_root_path(models_root).string();
  for (Json& row : rows) {
    row["models_root"] = root;
    const Json& size = row["artifact_size"];
    // An empty size, such as null, is passed to the state lookup as 0 rather than failing the
    // listing.
    const int64_t target = is_empty(size) ? 0 : _read_int(size);
    const Json entry = ctx.state.get_entry(root, _text_form(row["model_id"]), _text_form(row["distribution"]), target);
    // Members the state entry lacks get defaults, so each row has the same keys whether or not the
    // distribution was ever installed: not installed, "not_installed", an empty download object
    // and nulls.
    row["installed"] = !is_empty(_member_or(entry, "installed", Json()));
    row["status"] = _member_or(entry, "status", "not_installed");
    row["download"] = _member_or(entry, "download", Json::object());
    row["last_error"] = _member_or(entry, "last_error", Json());
    row["install_dir"] = _member_or(entry, "install_dir", Json());
    row["entry_path"] = _member_or(entry, "entry_path", Json());
  }
  return rows;
}

Json _find_catalog_distribution(ModelContext& ctx, const std::string& model_id,
                                const std::optional<std::string>& distribution, const std::optional<std::string>& engine) {
  return _pick_catalog_distribution(load_model_catalog(ctx), model_id, distribution, engine);
}

}  // namespace sonara::weightkit

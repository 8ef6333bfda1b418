/*
 * Reads model manifests from JSON into typed records, checks them, and writes them back. Reading
 * runs from from_path through ModelManifest::from_dict to DistributionManifest::from_dict for each
 * list item, and the first bad member ends it with an exception, so no half-read record gets out.
 * Each record keeps its source object in raw_; to_dict starts from a copy of that and lays the
 * current fields over it. Equality and to_json both build on to_dict, so a field that to_dict does
 * not write would be missing from saved text and from comparisons alike.
 */
#include "voxmill/core/manifest.h"

#include <set>

#include "common/errors.h"
#include "common/purepath.h"

namespace voxmill {

namespace {

using sonara::ValueError;

// Callers rely on this not returning: they use the value right after the check without an else
// branch. `field` is the dotted path shown to the user, so bad("artifact.size", "不能为负数。") gives
// "模型清单字段 `artifact.size` 不能为负数。".
[[noreturn]] void bad(const std::string& field, const std::string& what) {
  throw ValueError("模型清单字段 `" + field + "` " + what);
}

// Gives nullptr for an absent member and a pointer to a null value for an explicit null, so
// callers test both. The pointer refers into obj and must not outlive it.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  return &*it;
}

// Absent and null are both reported as missing, but an empty string passes; callers that need
// more, such as the id checks, test the value themselves.
std::string req_string(const Json& obj, const char* key, const std::string& field) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) bad(field, "缺失。");
  if (!v->is_string()) bad(field, "必须是字符串。");
  return v->get<std::string>();
}

std::string opt_string(const Json& obj, const char* key, const std::string& field, const std::string& fallback = "") {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_string()) bad(field, "必须是字符串。");
  return v->get<std::string>();
}

// Null and absent become nullopt while "" stays a value, so callers can still tell an empty string
// from nothing given.
std::optional<std::string> nullable_string(const Json& obj, const char* key, const std::string& field) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) bad(field, "必须是字符串或 null。");
  return v->get<std::string>();
}

bool opt_bool(const Json& obj, const char* key, const std::string& field, bool fallback) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_boolean()) bad(field, "必须是布尔值。");
  return v->get<bool>();
}

// An absent or null list is read as empty, but a null inside the list is refused like any other
// item that is not a string. Order and duplicates are kept.
std::vector<std::string> string_list(const Json& obj, const char* key, const std::string& field) {
  const Json* v = member(obj, key);
  std::vector<std::string> out;
  if (!v || v->is_null()) return out;
  if (!v->is_array()) bad(field, "必须是字符串列表。");
  for (const auto& item : *v) {
    if (!item.is_string()) bad(field, "必须是字符串列表。");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Returns a copy, and an empty object for an absent or null section, so the reads that follow need
// no special case and simply find their defaults.
Json object_member(const Json& obj, const char* key, const std::string& field) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return Json::object();
  if (!v->is_object()) bad(field, "必须是 JSON 对象。");
  return *v;
}

void require_relpath(const std::string& value, const std::string& field, bool allow_self) {
  if (!is_contained_relpath(value, allow_self)) bad(field, "不是目录内的相对路径: " + value);
}

// Writes a member back: in place when the object has it, appended when the
// value is worth writing (so an absent member with its default stays absent).
void put(Json& obj, const char* key, Json value, bool worth_adding) {
  // A member that is already there is overwritten even by a default, otherwise a change back to
  // the default would be lost: with "downloadable": true in the source and the field now false,
  // false must be written. If the member was absent, false is not worth adding and it stays
  // absent.
  if (obj.contains(key)) {
    obj[key] = std::move(value);
  } else if (worth_adding) {
    obj[key] = std::move(value);
  }
}

// None becomes an explicit null, so put clears an existing member by setting it to null and does
// not remove it.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json list_json(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Unlike object_member this does not throw: a section that is absent or of another kind starts as
// an empty object. The result is a copy, so to_dict has to put each section back into the output
// after changing it.
Json sub_object(const Json& raw, const char* key) {
  auto it = raw.find(key);
  if (it != raw.end() && it->is_object()) return *it;
  return Json::object();
}

}  // namespace

bool is_contained_relpath(const std::string& relpath, bool allow_self) {
  if (relpath.empty()) return allow_self;
  // A NUL would end the path early in calls that take C strings, and a backslash is a separator on
  // Windows, where "a\..\.." would slip past a split on "/" alone.
  if (relpath.find('\0') != std::string::npos || relpath.find('\\') != std::string::npos) return false;
  if (relpath[0] == '/') return false;
  // Refuses Windows drive prefixes such as "C:model", which have no leading slash. Any name with a
  // colon as its second character is refused too, on every platform.
  if (relpath.size() >= 2 && relpath[1] == ':') return false;
  // Only "." components (and separators) name the folder itself.
  bool only_self = true;
  // Components are judged as text, without resolving them: "a/../b" is refused although it would
  // end up inside the folder. "./" splits into "." and "", so only_self stays true and it passes
  // only with allow_self; "./a" clears the flag.
  for (const auto& comp : relpath_components(relpath)) {
    if (comp == "..") return false;
    if (!comp.empty() && comp != ".") only_self = false;
  }
  return allow_self || !only_self;
}

std::vector<std::string> relpath_components(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  // The <= lets the loop run once more after a final separator. For "a/" the first round stores
  // "a" and sets start to 2, which equals the size, so a second round stores "". An empty path
  // gives one empty component for the same reason.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

DistributionManifest DistributionManifest::from_dict(const Json& data) {
  if (!data.is_object()) throw ValueError("分发清单必须是 JSON 对象。");
  DistributionManifest d;
  // The whole object is kept, not just the members read below, because to_dict needs it to give
  // back unknown members and the original order.
  d.raw_ = data;
  d.id = req_string(data, "id", "id");
  if (!sonara::is_single_component(d.id)) bad("id", "不是合法的目录名: " + d.id);
  d.engine = req_string(data, "engine", "engine");
  d.loader = opt_string(data, "loader", "loader");
  d.format = opt_string(data, "format", "format");
  d.downloadable = opt_bool(data, "downloadable", "downloadable", false);

  Json source = object_member(data, "source", "source");
  d.source.provider = opt_string(source, "provider", "source.provider");
  d.source.repo_id = opt_string(source, "repo_id", "source.repo_id");
  d.source.revision = nullable_string(source, "revision", "source.revision");
  d.source.remote_path = nullable_string(source, "remote_path", "source.remote_path");
  // An empty remote_path is let through as it is; the check below runs with allow_self false and
  // would refuse it.
  if (d.source.remote_path && !d.source.remote_path->empty()) {
    require_relpath(*d.source.remote_path, "source.remote_path", false);
  }

  // artifact and runtime must be present, unlike the sections read with object_member, which may
  // be left out. They are used by reference into data, without a copy.
  const Json* artifact_v = member(data, "artifact");
  if (!artifact_v || !artifact_v->is_object()) bad("artifact", "缺失或不是 JSON 对象。");
  const Json& artifact = *artifact_v;
  d.artifact.kind = req_string(artifact, "kind", "artifact.kind");
  d.artifact.archive_format = nullable_string(artifact, "archive_format", "artifact.archive_format");
  if (const Json* size = member(artifact, "size"); size && !size->is_null()) {
    if (!size->is_number_integer()) bad("artifact.size", "必须是整数或 null。");
    // This test must come before the conversion to int64_t. 9223372036854775808 is one above
    // INT64_MAX and would turn negative when converted, so it would be reported as a negative size
    // instead of one out of range.
    if (size->is_number_unsigned() && size->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      bad("artifact.size", "超出范围。");
    }
    int64_t n = size->get<int64_t>();
    if (n < 0) bad("artifact.size", "不能为负数。");
    d.artifact.size = n;
  }
  d.artifact.sha256 = nullable_string(artifact, "sha256", "artifact.sha256");

  Json install = object_member(data, "install", "install");
  d.install.target_relpath = opt_string(install, "target_relpath", "install.target_relpath");
  // An absent target reads as "", which names the install folder itself, so allow_self has to be
  // true here.
  require_relpath(d.install.target_relpath, "install.target_relpath", true);
  d.install.extract = opt_bool(install, "extract", "install.extract", false);
  d.install.strip_top_level = opt_bool(install, "strip_top_level", "install.strip_top_level", false);

  const Json* runtime_v = member(data, "runtime");
  if (!runtime_v || !runtime_v->is_object()) bad("runtime", "缺失或不是 JSON 对象。");
  const Json& runtime = *runtime_v;
  d.runtime.path_type = opt_string(runtime, "path_type", "runtime.path_type");
  d.runtime.entry_relpath = req_string(runtime, "entry_relpath", "runtime.entry_relpath");
  // The member must exist, but "" and "." are accepted: the install folder as a whole can be the
  // runtime entry.
  require_relpath(d.runtime.entry_relpath, "runtime.entry_relpath", true);
  d.runtime.files = object_member(runtime, "files", "runtime.files");
  // The role goes into the error's field path, so a bad entry is reported by its own name, for
  // example `runtime.files.model`.
  for (const auto& [role, path] : d.runtime.files.items()) {
    if (!path.is_string()) bad("runtime.files." + role, "必须是字符串。");
    require_relpath(path.get<std::string>(), "runtime.files." + role, true);
  }
  d.runtime.required_files = string_list(runtime, "required_files", "runtime.required_files");
  // A required file has to name something below the folder, so "" and "." are refused here,
  // although the entry and the role paths accept them.
  for (const auto& p : d.runtime.required_files) require_relpath(p, "runtime.required_files", false);
  d.runtime.defaults = object_member(runtime, "defaults", "runtime.defaults");

  Json supports = object_member(data, "supports", "supports");
  d.supports.platforms = string_list(supports, "platforms", "supports.platforms");
  d.supports.providers = string_list(supports, "providers", "supports.providers");

  Json lang = object_member(data, "language_support", "language_support");
  d.language_support.source_language_codes =
      string_list(lang, "source_language_codes", "language_support.source_language_codes");
  d.language_support.supports_auto_detect =
      opt_bool(lang, "supports_auto_detect", "language_support.supports_auto_detect", false);
  return d;
}

Json DistributionManifest::to_dict() const {
  // Starts from the object that was read, so members unknown to this code survive. A record built
  // in code has an empty raw_, and its members then appear in the order of the calls below.
  Json out = raw_.is_object() ? raw_ : Json::object();
  put(out, "id", id, true);
  put(out, "engine", engine, true);
  put(out, "loader", loader, !loader.empty());
  put(out, "format", format, !format.empty());
  put(out, "downloadable", downloadable, downloadable);

  // Each section follows the same three steps: copy it out, update the copy, put it back. Leaving
  // out the last step would silently drop the changes.
  Json src = sub_object(out, "source");
  put(src, "provider", source.provider, !source.provider.empty());
  put(src, "repo_id", source.repo_id, !source.repo_id.empty());
  put(src, "revision", opt_json(source.revision), source.revision.has_value());
  put(src, "remote_path", opt_json(source.remote_path), source.remote_path.has_value());
  // The test is on the finished section, so one with nothing to say is not added, while one that
  // was in the source stays even when empty.
  put(out, "source", src, !src.empty());

  Json art = sub_object(out, "artifact");
  put(art, "kind", artifact.kind, true);
  put(art, "archive_format", opt_json(artifact.archive_format), artifact.archive_format.has_value());
  put(art, "size", artifact.size ? Json(*artifact.size) : Json(nullptr), artifact.size.has_value());
  put(art, "sha256", opt_json(artifact.sha256), artifact.sha256.has_value());
  // Written even when every field is at its default, as from_dict refuses a distribution without
  // this section; the same holds for runtime below.
  put(out, "artifact", art, true);

  Json inst = sub_object(out, "install");
  put(inst, "target_relpath", install.target_relpath, !install.target_relpath.empty());
  put(inst, "extract", install.extract, install.extract);
  put(inst, "strip_top_level", install.strip_top_level, install.strip_top_level);
  put(out, "install", inst, !inst.empty());

  Json rt = sub_object(out, "runtime");
  put(rt, "path_type", runtime.path_type, !runtime.path_type.empty());
  put(rt, "entry_relpath", runtime.entry_relpath, true);
  // If code has set files to something other than an object, an empty object is written in its
  // place, because from_dict would refuse another kind. The defaults below are handled the same
  // way.
  put(rt, "files", runtime.files.is_object() ? runtime.files : Json::object(), !runtime.files.empty());
  put(rt, "required_files", list_json(runtime.required_files), !runtime.required_files.empty());
  put(rt, "defaults", runtime.defaults.is_object() ? runtime.defaults : Json::object(), !runtime.defaults.empty());
  put(out, "runtime", rt, true);

  Json sup = sub_object(out, "supports");
  put(sup, "platforms", list_json(supports.platforms), !supports.platforms.empty());
  put(sup, "providers", list_json(supports.providers), !supports.providers.empty());
  put(out, "supports", sup, !sup.empty());

  Json lang = sub_object(out, "language_support");
  put(lang, "source_language_codes", list_json(language_support.source_language_codes),
      !language_support.source_language_codes.empty());
  put(lang, "supports_auto_detect", language_support.supports_auto_detect, language_support.supports_auto_detect);
  put(out, "language_support", lang, !lang.empty());
  return out;
}

ModelManifest ModelManifest::from_path(const std::filesystem::path& path) {
  // A broken file is named: the reader's own words say only where in it the
  // fault lies.
  Json data;
  // Reading and validation have separate handlers so that each error keeps its type and gains the
  // file's name. The caught exception is passed along with the new one. A missing file matches
  // neither purpose and is not renamed here.
  try {
    data = sonara::read_json_file(path);
  } catch (const sonara::JsonDecodeError& e) {
    throw sonara::JsonDecodeError("模型清单文件 " + path.string() + " 无法读取：" + e.what(), std::current_exception());
  }
  try {
    return from_dict(data);
  } catch (const ValueError& e) {
    throw ValueError("模型清单文件 " + path.string() + " 无效：" + e.what(), std::current_exception());
  }
}

ModelManifest ModelManifest::from_dict(const Json& data) {
  if (!data.is_object()) throw ValueError("模型清单必须是 JSON 对象。");
  ModelManifest m;
  m.raw_ = data;
  m.model_id = req_string(data, "model_id", "model_id");
  if (!sonara::is_single_component(m.model_id)) bad("model_id", "不是合法的目录名: " + m.model_id);
  m.kind = req_string(data, "kind", "kind");
  m.family = opt_string(data, "family", "family");
  m.variant = nullable_string(data, "variant", "variant");
  m.display_name = opt_string(data, "display_name", "display_name");
  m.description = opt_string(data, "description", "description");
  m.languages = string_list(data, "languages", "languages");
  m.tasks = string_list(data, "tasks", "tasks");
  m.default_distribution = nullable_string(data, "default_distribution", "default_distribution");
  m.tags = string_list(data, "tags", "tags");
  const Json* dists = member(data, "distributions");
  // An empty list is refused as well as an absent one, so a model that passes has at least one
  // distribution.
  if (!dists || !dists->is_array() || dists->empty()) bad("distributions", "必须是非空列表。");
  std::set<std::string> seen;
  for (const auto& item : *dists) {
    DistributionManifest d = DistributionManifest::from_dict(item);
    // insert reports false when the id is already in the set. Ids must be unique because
    // get_distribution returns the first match and would never reach a second one.
    if (!seen.insert(d.id).second) bad("distributions", "含有重复的分发 id: " + d.id);
    m.distributions.push_back(std::move(d));
  }
  // Checked after the loop, once all ids are known, since the default may name any entry of the
  // list. A model without a default skips the check.
  if (m.default_distribution && !seen.count(*m.default_distribution)) {
    bad("default_distribution", "不在 distributions 中: " + *m.default_distribution);
  }
  return m;
}

// The returned reference points into distributions: it becomes invalid when the manifest is
// destroyed or the vector reallocates, so don't call this on a temporary and keep the result.
const DistributionManifest& ModelManifest::get_distribution(const std::string& distribution_id) const {
  for (const auto& d : distributions) {
    if (d.id == distribution_id) return d;
  }
  throw sonara::KeyError("模型 `" + model_id + "` 没有分发 `" + distribution_id + "`。");
}

Json ModelManifest::to_dict() const {
  Json out = raw_.is_object() ? raw_ : Json::object();
  put(out, "model_id", model_id, true);
  put(out, "kind", kind, true);
  put(out, "family", family, !family.empty());
  put(out, "variant", opt_json(variant), variant.has_value());
  put(out, "display_name", display_name, !display_name.empty());
  put(out, "description", description, !description.empty());
  put(out, "languages", list_json(languages), !languages.empty());
  put(out, "tasks", list_json(tasks), !tasks.empty());
  put(out, "default_distribution", opt_json(default_distribution), default_distribution.has_value());
  put(out, "tags", list_json(tags), !tags.empty());
  // The list is rebuilt from the current records and replaces the one in raw_ whole, so
  // distributions added, removed or reordered in code show up. Unknown members of a distribution
  // survive through its own raw_.
  Json dists = Json::array();
  for (const auto& d : distributions) dists.push_back(d.to_dict());
  put(out, "distributions", std::move(dists), true);
  return out;
}

// Comparing the written form makes unknown members count too. It also tells an explicit default
// from an absent one: a manifest with "downloadable": false differs from one that lacks the
// member, although both have the same field value.
bool DistributionManifest::operator==(const DistributionManifest& other) const { return to_dict() == other.to_dict(); }

bool ModelManifest::operator==(const ModelManifest& other) const { return to_dict() == other.to_dict(); }

std::string ModelManifest::to_json() const { return sonara::dump_json(to_dict()); }

}  // namespace voxmill

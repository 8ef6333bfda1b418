/*
 * Publishes locally managed model distributions to hub repositories, exports the model catalog as
 * JSON, and checks published models by installing them again and comparing sizes and hashes.
 * Publishing and checking both start from discovery, which pairs a managed folder with its own
 * manifest and the source catalog's manifest. An upload inspects the payload, compares it with the
 * hub's listing, plans an action, and after the hub has accepted the files rewrites the
 * distribution entry in both manifests. Reads of hub state are tolerant, so a failed listing looks
 * like an empty one, while hub writes let their errors out. No mutable state is held here between
 * calls, but the manifest cache used by other code is cleared once manifests may have changed.
 */
#include "voxmill/models/hubdesk.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <tuple>

#include "common/errors.h"
#include "voxmill/core/manifest.h"
#include "voxmill/models/installation.h"
#include "voxmill/models/weightindex.h"

namespace voxmill {
namespace {

namespace fs = std::filesystem;

std::string path_text(const fs::path& p) { return p.string(); }

// A path that cannot be examined counts as no directory, so callers treat a missing folder and an
// inaccessible one alike.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The pointer goes into the caller's map and is good only as long as that map lives unchanged;
// null means the hub does not list the path.
const Json* find_remote(const RemoteFileMap& remote, const std::string& path) {
  auto it = remote.find(path);
  return it == remote.end() ? nullptr : &it->second;
}

// A listing's "Size" as an integer; anything else is the caller's failure.
int64_t listed_size(const Json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  // A whole number written as a float is accepted, so 12.0 becomes 12.
  if (value.is_number_float()) return static_cast<int64_t>(value.get<double>());
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    size_t used = 0;
    try {
      int64_t n = std::stoll(s, &used);
      // The whole text must be consumed: "120" gives 120, while "120kb" stops after 3 of 5
      // characters and falls through to the error below. An empty or overflowing text makes stoll
      // throw, which is swallowed here so that it ends in the same ValueError.
      if (used == s.size()) return n;
    } catch (const std::exception&) {
    }
  }
  throw sonara::ValueError("无法转换为整数的 Size: " + sonara::dump_json(value, -1));
}

// An explicit null counts as absent, the same as a missing key.
bool has_value(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && !it->is_null();
}

// Tells whether a local file equals a listing record. A record without a size or hash proves
// nothing and so counts as different, which leads to an upload rather than a skip. A size that is
// present but unreadable throws from listed_size instead.
bool entry_matches(const Json& entry, const fs::path& local) {
  if (!has_value(entry, "Sha256") || !has_value(entry, "Size")) return false;
  // The size is compared before the hash, so a file of another length is rejected without being
  // read through.
  if (listed_size(entry.at("Size")) != _path_size(local)) return false;
  const Json& sha = entry.at("Sha256");
  std::string text = sha.is_string() ? sha.get<std::string>() : sonara::dump_json(sha, -1);
  // This is an exact text comparison: a hash in another letter case counts as different.
  return text == _path_sha256(local);
}

}  // namespace

// ---- JSON documents ----

namespace {

// One set of limits serves both reading and writing, so manifests are held to the same size and
// depth in either direction.
sonara::JsonLimits manifest_limits() {
  sonara::JsonLimits limits;
  limits.max_bytes = HUBDESK_MANIFEST_MAX_BYTES;
  limits.max_depth = HUBDESK_MANIFEST_MAX_DEPTH;
  return limits;
}

}  // namespace

// Guarantees callers an object at the top level, so they can look up members without testing the
// document's type first.
Json _read_json(const fs::path& path) {
  Json data = sonara::read_json_file(path, manifest_limits());
  if (!data.is_object()) throw sonara::TypeError("JSON 顶层必须是对象: " + path_text(path));
  return data;
}

void _write_json(const fs::path& path, const Json& data) {
  sonara::write_json_atomic(path, data, manifest_limits(), "\n");
}

// Returns a reference into `data`, so assigning to it edits the document in place; the document
// must outlive it and its list must not be reshaped meanwhile. Malformed entries are passed over,
// and with duplicate ids the first one wins. A document of the wrong shape ends in the same
// KeyError as an unknown id.
Json& _find_distribution(Json& data, const std::string& distribution_id) {
  if (data.is_object()) {
    auto it = data.find("distributions");
    if (it != data.end() && it->is_array()) {
      for (Json& d : *it) {
        if (d.is_object()) {
          auto id = d.find("id");
          if (id != d.end() && id->is_string() && id->get_ref<const std::string&>() == distribution_id) return d;
        }
      }
    }
  }
  throw sonara::KeyError("未找到 distribution `" + distribution_id + "`。");
}

// ---- Repository ids ----

bool _is_placeholder_repo_id(const std::optional<std::string>& repo_id) {
  // The marker may stand anywhere in the id, so an id that merely contains it still has to be
  // replaced before publishing. No id at all is treated the same way.
  return !repo_id || repo_id->find(PLACEHOLDER_REPO_ID) != std::string::npos;
}

// For example, "owner", "tts" and "fp16" give "owner/tts-fp16".
std::string _default_repo_id(const std::string& ns, const std::string& model_id, const std::string& distribution_id) {
  return ns + "/" + model_id + "-" + distribution_id;
}

// ---- Payloads and discovery ----

std::vector<std::string> _iter_payload_files(const fs::path& payload_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // Without the option to follow directory links, files below a linked folder are not listed,
  // although a link to a regular file is.
  fs::recursive_directory_iterator it(payload_dir, fs::directory_options::none, ec), end;
  if (ec) throw sonara::FileSystemError("无法读取目录 " + path_text(payload_dir) + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) throw sonara::FileSystemError("无法读取目录 " + path_text(payload_dir) + ": " + ec.message());
    std::error_code sec;
    if (!it->is_regular_file(sec)) continue;  // follows links: a link to a file counts
    // Paths are relative to the payload folder with "/" between parts, the form the hub uses, so
    // they can be compared with listing paths directly.
    out.push_back(it->path().lexically_relative(payload_dir).generic_string());
  }
  // A failed step can end the iteration instead of entering the body again, so the error has to be
  // looked at once more here; otherwise a partial list would pass for a complete one.
  if (ec) throw sonara::FileSystemError("无法读取目录 " + path_text(payload_dir) + ": " + ec.message());
  // Directory order is unspecified; sorting makes the result the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

// Decides whether a payload is published as a single file or as a whole folder. The result drives
// the remote path, the hash, the comparison and the deletion rules, so the later steps depend on
// its two kinds, "file" and "snapshot". A payload without regular files is refused.
PayloadInspection inspect_payload(const fs::path& payload_dir) {
  if (!is_dir(payload_dir)) throw sonara::FileNotFoundError("payload 目录不存在: " + path_text(payload_dir));
  std::vector<std::string> files = _iter_payload_files(payload_dir);
  if (files.empty()) throw sonara::ValueError("payload 目录为空: " + path_text(payload_dir));
  bool has_subdir = false;
  std::error_code ec;
  // Only the top level needs looking at, since a nested folder implies one here. This finds empty
  // folders too, which the file list cannot show.
  for (const auto& entry : fs::directory_iterator(payload_dir, ec)) {
    std::error_code sec;
    if (fs::is_directory(entry.path(), sec)) has_subdir = true;
  }
  PayloadInspection out;
  out.file_paths = files;
  // One file "model.onnx" alone is a "file" payload. The same file beside an empty folder, or at
  // "sub/model.onnx", is a "snapshot", because the folder layout would be lost otherwise.
  if (files.size() == 1 && !has_subdir) {
    out.artifact_kind = "file";
    out.artifact_path = payload_dir / files[0];
    out.remote_path = files[0];
  } else {
    out.artifact_kind = "snapshot";
    // For a snapshot the remote path stays unset, which _distribution_is_downloadable later
    // requires of this kind.
    out.artifact_path = payload_dir;
  }
  return out;
}

// Finds folders of the form root/model/distribution that hold a manifest, applies the filters, and
// then checks the remaining ones. One inconsistent target throws for the whole set, so an upload
// run stops before anything is sent. The result is never empty: finding nothing is an error as
// well.
std::vector<ManagedDistribution> discover_managed_distributions(const fs::path& managed_root,
                                                                const DiscoverOptions& options) {
  const fs::path catalog_dir = get_catalog_dir(options.catalog_dir);
  std::vector<std::pair<std::string, std::string>> found;
  std::error_code ec;
  if (is_dir(managed_root)) {
    for (const auto& model : fs::directory_iterator(managed_root, ec)) {
      if (!is_dir(model.path())) continue;
      std::error_code ec2;
      for (const auto& dist : fs::directory_iterator(model.path(), ec2)) {
        std::error_code sec;
        // Only folder names are gathered in this pass. Reading and checking wait until after
        // filtering, so a broken manifest that the caller did not select does no harm.
        if (fs::exists(dist.path() / MANIFEST_FILENAME, sec))
          found.emplace_back(model.path().filename().string(), dist.path().filename().string());
      }
    }
  }
  // Orders targets by model and then by distribution, independent of directory order, which fixes
  // the order of uploads and reports.
  std::sort(found.begin(), found.end());
  std::vector<ManagedDistribution> out;
  for (const auto& [model_id, distribution_id] : found) {
    if (options.model_ids && !options.model_ids->count(model_id)) continue;
    if (options.distribution_ids && !options.distribution_ids->count(distribution_id)) continue;
    ManagedDistribution d;
    d.model_id = model_id;
    d.distribution_id = distribution_id;
    d.managed_dir = managed_root / model_id / distribution_id;
    d.payload_dir = d.managed_dir / "payload";
    d.managed_manifest_path = d.managed_dir / MANIFEST_FILENAME;
    d.catalog_manifest_path = catalog_dir / (model_id + ".json");
    std::error_code sec;
    // Looks at the directory entry itself without following a link, so a link whose target is gone
    // passes here; inspect_payload refuses it during an upload.
    if (!fs::exists(fs::symlink_status(d.payload_dir, sec)))
      throw sonara::FileNotFoundError("缺少 payload 目录: " + path_text(d.payload_dir));
    ModelManifest manifest = ModelManifest::from_dict(_read_json(d.managed_manifest_path));
    // Folder names serve as identifiers from here on, so they must agree with the manifest: the
    // model id is compared here, and the lookup below throws when the distribution is unknown.
    if (manifest.model_id != model_id)
      throw sonara::ValueError("受管目录与 manifest.model_id 不一致: 目录=" + model_id + ", manifest=" +
                               manifest.model_id);
    (void)manifest.get_distribution(distribution_id);
    if (!fs::exists(d.catalog_manifest_path, sec))
      throw sonara::FileNotFoundError("缺少源码 catalog: " + path_text(d.catalog_manifest_path));
    out.push_back(std::move(d));
  }
  if (out.empty())
    throw sonara::FileNotFoundError("在 " + path_text(managed_root) + " 下未找到可处理的受管模型目录。");
  return out;
}

// ---- Normalisation and write-back ----

Json _normalize_distribution_data(const Json& distribution_data, const PayloadInspection& payload_info,
                                  const std::string& repo_id, const std::string& revision) {
  // Builds the entry to store after publishing. It works on a copy, keeps members it does not
  // know, and overwrites those that describe where the artifact lies and what it contains. The
  // finished entry is parsed before it is returned, so one the manifest parser refuses is never
  // written.
  if (!distribution_data.is_object()) throw sonara::TypeError("distribution 必须是对象。");
  Json out = distribution_data;
  auto object_member = [&out](const char* key) -> Json& {
    Json& m = out[key];
    // A missing or wrongly typed member is replaced by an empty object, so the assignments that
    // follow cannot hit a null or a text.
    if (!m.is_object()) m = Json::object();
    return m;
  };
  Json& source = object_member("source");
  source["provider"] = "modelscope";
  source["repo_id"] = repo_id;
  source["revision"] = revision;
  source["remote_path"] = opt_json(payload_info.remote_path);
  Json& artifact = object_member("artifact");
  artifact["kind"] = payload_info.artifact_kind;
  artifact["archive_format"] = nullptr;
  // Hash and size are taken from the payload on disk, not from the old entry. For a snapshot the
  // path is the folder, so both describe the folder as a whole.
  artifact["sha256"] = _path_sha256(payload_info.artifact_path);
  artifact["size"] = _path_size(payload_info.artifact_path);
  Json& install = object_member("install");
  // A snapshot installs as a folder under "payload". For a single file the existing target path is
  // kept, since it names the file's own place.
  if (payload_info.artifact_kind == "snapshot") install["target_relpath"] = "payload";
  // Payload files are uploaded as they are, not packed, so there is nothing to extract and no
  // top-level folder to strip.
  install["extract"] = false;
  install["strip_top_level"] = false;
  (void)DistributionManifest::from_dict(out);
  return out;
}

void _sync_distribution_in_manifest(const fs::path& manifest_path, const std::string& distribution_id,
                                    const Json& normalized_distribution) {
  // Reads the document afresh, replaces one entry and parses the full manifest before writing, so
  // a result that does not parse leaves the file as it was.
  Json doc = _read_json(manifest_path);
  Json& entry = _find_distribution(doc, distribution_id);
  entry = normalized_distribution;
  (void)ModelManifest::from_dict(doc);
  _write_json(manifest_path, doc);
}

// ---- Catalog export ----

bool _distribution_is_downloadable(const DistributionManifest& d) {
  if (d.source.provider != "modelscope") return false;
  if (_is_placeholder_repo_id(d.source.repo_id)) return false;
  // Without a recorded hash and size a download could not be checked, so such an entry is not
  // offered.
  if (!d.artifact.sha256 || !d.artifact.size) return false;
  // The remote path must match the kind: a file needs one to be found, while a snapshot stands for
  // the whole repository and must have none. Any other kind passes once the earlier tests hold.
  if (d.artifact.kind == "file") return d.source.remote_path && !d.source.remote_path->empty();
  if (d.artifact.kind == "snapshot") return !d.source.remote_path;
  return true;
}

namespace {

Json string_list(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

Json catalog_distribution(const ModelManifest& m, const DistributionManifest& d, bool downloadable,
                          const ExportCatalogOptions& options) {
  Json e = Json::object();
  e["id"] = d.id;
  e["engine"] = d.engine;
  e["loader"] = d.loader;
  e["format"] = d.format;
  e["downloadable"] = downloadable;
  e["artifact"] = Json{{"kind", d.artifact.kind},
                       {"size", d.artifact.size ? Json(*d.artifact.size) : Json(nullptr)},
                       {"sha256", opt_json(d.artifact.sha256)}};
  e["source"] = Json{{"provider", d.source.provider},
                     {"repo_id", d.source.repo_id},
                     {"revision", opt_json(d.source.revision)},
                     {"remote_path", opt_json(d.source.remote_path)}};
  e["runtime"] = Json{{"path_type", d.runtime.path_type},
                      {"entry_relpath", d.runtime.entry_relpath},
                      {"required_files", string_list(d.runtime.required_files)},
                      {"defaults", d.runtime.defaults}};
  e["supports"] = Json{{"platforms", string_list(d.supports.platforms)},
                       {"providers", string_list(d.supports.providers)}};
  // The raw entry is asked because the parsed structure cannot show whether the manifest gave the
  // member; absent or null is exported as null rather than as empty lists.
  auto ls = d.raw_.find("language_support");
  if (ls == d.raw_.end() || ls->is_null()) {
    e["language_support"] = nullptr;
  } else {
    e["language_support"] = Json{{"source_language_codes", string_list(d.language_support.source_language_codes)},
                                 {"supports_auto_detect", d.language_support.supports_auto_detect}};
  }
  // Local paths go into the document only on request, so a normal export does not depend on the
  // machine it was made on.
  if (options.include_debug_metadata) {
    if (options.managed_root) {
      fs::path dir = *options.managed_root / m.model_id / d.id;
      std::error_code ec;
      e["managed_example_available"] = fs::exists(dir / MANIFEST_FILENAME, ec);
      e["managed_dir"] = path_text(dir);
    } else {
      e["managed_example_available"] = false;
      e["managed_dir"] = nullptr;
    }
  }
  return e;
}

}  // namespace

// Builds the catalog document from the manifests, leaving out distributions that cannot be
// downloaded unless the options ask for them. For a model with two distributions of which one is
// downloadable, the default lists one, and include_undownloadable lists both; the downloadable
// count is 1 either way.
Json export_model_catalog(const ExportCatalogOptions& options) {
  const sonara::Clock& clock = options.clock ? *options.clock : sonara::system_clock();
  ManifestMap manifests = load_manifests(get_catalog_dir(options.catalog_dir));
  std::vector<ManifestPtr> models;
  for (const auto& [id, m] : manifests.entries)
    if (!options.model_ids || options.model_ids->count(id)) models.push_back(m);
  // Sorted by id so that the document does not depend on the order in which manifests were loaded.
  // Distributions keep their order within the manifest.
  std::sort(models.begin(), models.end(), [](const ManifestPtr& a, const ManifestPtr& b) {
    return a->model_id < b->model_id;
  });
  Json model_entries = Json::array();
  int64_t downloadable_count = 0;
  for (const auto& m : models) {
    Json dists = Json::array();
    for (const auto& d : m->distributions) {
      bool downloadable = _distribution_is_downloadable(d);
      if (!downloadable && !options.include_undownloadable) continue;
      if (downloadable) ++downloadable_count;
      dists.push_back(catalog_distribution(*m, d, downloadable, options));
    }
    // A model whose distributions were all filtered out is dropped, and model_count therefore
    // counts the models listed, not those loaded.
    if (dists.empty() && !options.include_undownloadable) continue;
    Json e = Json::object();
    e["model_id"] = m->model_id;
    e["kind"] = m->kind;
    e["family"] = m->family;
    e["variant"] = opt_json(m->variant);
    e["display_name"] = m->display_name;
    e["description"] = m->description;
    e["languages"] = string_list(m->languages);
    e["tasks"] = string_list(m->tasks);
    e["default_distribution"] = opt_json(m->default_distribution);
    e["tags"] = string_list(m->tags);
    e["distributions"] = std::move(dists);
    model_entries.push_back(std::move(e));
  }
  Json doc = Json::object();
  doc["schema_version"] = 1;
  doc["generated_at"] = sonara::local_iso(clock.now());
  // The size has to be read before the list is moved into the document two lines below.
  doc["model_count"] = model_entries.size();
  doc["downloadable_distribution_count"] = downloadable_count;
  doc["models"] = std::move(model_entries);
  if (options.include_debug_metadata) {
    doc["catalog_dir"] = path_text(get_catalog_dir(options.catalog_dir));
    doc["managed_root"] = options.managed_root ? Json(path_text(*options.managed_root)) : Json(nullptr);
  }
  return doc;
}

// ---- Hub repository state ----

RemoteFileMap _list_remote_file_meta(const HubApi& api, const std::string& repo_id, const std::string& revision,
                                     const std::optional<std::string>& token) {
  std::optional<HubCookies> cookies;
  try {
    cookies = api.get_cookies(token, false);
  } catch (...) {
    // A failure to make cookies falls back to an anonymous request, which is enough when the
    // repository can be read without a login.
    cookies.reset();
  }
  std::vector<Json> entries;
  try {
    entries = api.get_model_files(repo_id, revision, true, cookies);
  } catch (...) {
    // Any listing failure, including a revision the hub does not know, becomes an empty map.
    // _resolve_remote_revision_and_files relies on this to go on to its next candidate, but
    // callers cannot tell an empty revision from an unreadable one.
    return {};
  }
  RemoteFileMap out;
  for (const Json& e : entries) {
    // The presence test must come first, because indexing a constant object with a missing key is
    // undefined. Folders are skipped since only files can be compared or deleted.
    if (e.is_object() && e.contains("Type") && e["Type"] == "tree") continue;
    if (!e.is_object() || !e.contains("Path") || !e["Path"].is_string())
      throw sonara::KeyError("文件列表条目缺少 Path。");
    // Should a path be listed twice, the later record replaces the earlier one.
    out[e["Path"].get<std::string>()] = e;
  }
  return out;
}

std::set<std::string> _list_remote_file_paths(const HubApi& api, const std::string& repo_id,
                                              const std::string& revision, const std::optional<std::string>& token) {
  std::set<std::string> out;
  for (const auto& [path, entry] : _list_remote_file_meta(api, repo_id, revision, token)) out.insert(path);
  return out;
}

// False covers both a missing repository and a question that failed, so it must not be read as
// proof that the repository is absent.
bool _repo_exists(const HubApi& api, const std::string& repo_id, const std::optional<std::string>& token) {
  try {
    return api.repo_exists(repo_id, token);
  } catch (...) {
    return false;
  }
}

bool _artifact_exists_remotely(const PayloadInspection& payload_info, const RemoteFileMap& remote_files) {
  if (payload_info.artifact_kind == "file") {
    return payload_info.remote_path && remote_files.count(*payload_info.remote_path) > 0;
  }
  // Any remote file outside the managed metadata set counts as an existing snapshot, even when it
  // is not part of the local payload. A repository holding nothing but such metadata counts as
  // having no artifact.
  for (const auto& [path, entry] : remote_files)
    if (!MODELSCOPE_MANAGED_METADATA_FILES.count(path)) return true;
  return false;
}

bool _artifact_is_unchanged(const PayloadInspection& payload_info, const fs::path& payload_dir,
                            const RemoteFileMap& remote_files) {
  if (!_artifact_exists_remotely(payload_info, remote_files)) return false;
  if (payload_info.artifact_kind == "file") {
    if (!payload_info.remote_path) return false;
    const Json* entry = find_remote(remote_files, *payload_info.remote_path);
    return entry && entry_matches(*entry, payload_info.artifact_path);
  }
  // Compares the sets of paths first, so that an added, removed or renamed file settles the
  // question before anything is hashed. Metadata files are left out on the remote side only; a
  // payload that itself contains one is therefore never reported as unchanged.
  std::set<std::string> remote;
  for (const auto& [path, entry] : remote_files)
    if (!MODELSCOPE_MANAGED_METADATA_FILES.count(path)) remote.insert(path);
  std::set<std::string> local(payload_info.file_paths.begin(), payload_info.file_paths.end());
  if (remote != local) return false;
  for (const auto& rel : payload_info.file_paths)
    if (!entry_matches(remote_files.at(rel), payload_dir / rel)) return false;
  return true;
}

std::pair<std::string, RemoteFileMap> _resolve_remote_revision_and_files(
    const HubApi& api, const std::string& repo_id, const std::string& requested_revision,
    const std::optional<std::string>& token, const PayloadInspection& payload_info) {
  // Only "main" has an alternative, "master", since a repository may use either name for its
  // default branch. Any other revision is taken as requested.
  std::vector<std::string> candidates{requested_revision};
  if (requested_revision == "main") candidates.push_back("master");
  // The result when no candidate fits: the requested revision with an empty listing. It is also
  // what comes back when that revision has files but not the artifact and no alternative has
  // files.
  std::pair<std::string, RemoteFileMap> selected{requested_revision, {}};
  for (const auto& candidate : candidates) {
    RemoteFileMap listing = _list_remote_file_meta(api, repo_id, candidate, token);
    if (listing.empty()) continue;
    if (_artifact_exists_remotely(payload_info, listing)) return {candidate, std::move(listing)};
    // An alternative that has files is preferred even without the artifact. With nothing on "main"
    // and only a README on "master", the result is "master" and its listing, so the upload joins
    // the existing branch.
    if (candidate != requested_revision) selected = {candidate, std::move(listing)};
  }
  return selected;
}

std::string _timestamp_slug(const sonara::Clock& clock) {
  std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
  std::tm tm{};
  // Converts to local time into the caller's own structure; plain localtime would use a shared
  // buffer.
  localtime_r(&t, &tm);
  // The text is eight digits, an underscore and six digits, 15 characters plus the terminator,
  // well within the buffer.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// ---- Publishing ----

std::vector<std::string> _planned_snapshot_deletions(const PayloadInspection& payload_info,
                                                     const RemoteFileMap& remote_files) {
  // Foretells what a snapshot upload would delete. The rule must stay the same as the one for
  // `stale` in _upload_payload_to_repo, or the plan in a dry run would differ from the real
  // deletions.
  std::vector<std::string> out;
  if (payload_info.artifact_kind != "snapshot") return out;
  std::set<std::string> local(payload_info.file_paths.begin(), payload_info.file_paths.end());
  for (const auto& [path, entry] : remote_files)
    if (!local.count(path) && !MODELSCOPE_MANAGED_METADATA_FILES.count(path)) out.push_back(path);
  return out;
}

std::vector<std::string> _upload_payload_to_repo(const HubApi& api, const ManagedDistribution& target,
                                                 const PayloadInspection& payload_info, const std::string& repo_id,
                                                 const std::string& revision, const std::string& token,
                                                 const std::string& commit_message,
                                                 const std::string& commit_description) {
  // A single-file payload sends one file and deletes nothing, so other files in the repository
  // stay. inspect_payload sets the remote path for this kind, which is why it can be dereferenced
  // here.
  if (payload_info.artifact_kind == "file") {
    api.upload_files(repo_id, {{*payload_info.remote_path, payload_info.artifact_path}}, token, revision,
                     commit_message, commit_description);
    return {};
  }
  // The listing is taken before the upload so that it shows the previous state. With "a" and "b"
  // on the hub and "a" and "c" in the payload, "a" and "c" are uploaded and then "b" is deleted.
  const std::set<std::string> remote_before = _list_remote_file_paths(api, repo_id, revision, token);
  std::vector<HubApi::CommitFile> files;
  for (const auto& rel : payload_info.file_paths) files.push_back({rel, target.payload_dir / rel});
  // Uploading comes before deleting, in a commit of its own: if the upload fails, the old files
  // are still in place.
  api.upload_files(repo_id, files, token, revision, commit_message, commit_description);
  // Exact paths only: nothing this upload wrote can be among them.
  const std::set<std::string> uploaded(payload_info.file_paths.begin(), payload_info.file_paths.end());
  std::vector<std::string> stale;
  for (const auto& path : remote_before)
    if (!uploaded.count(path) && !MODELSCOPE_MANAGED_METADATA_FILES.count(path)) stale.push_back(path);
  if (stale.empty()) return {};
  return api.delete_files(repo_id, stale, token, revision, commit_message);
}

namespace {

// Collects the facts and the plan for one target before anything is changed. `normalized` must
// come from _normalize_distribution_data, which sets every member read here; indexing a constant
// object needs the keys to exist.
Json publish_record(const ManagedDistribution& t, const std::string& repo_id, const std::string& requested,
                    const std::string& revision, bool repo_exists, bool artifact_exists, bool unchanged,
                    const Json& normalized, const std::string& planned_action,
                    const std::vector<std::string>& planned_deletions) {
  Json r = Json::object();
  r["model_id"] = t.model_id;
  r["distribution_id"] = t.distribution_id;
  r["repo_id"] = repo_id;
  r["requested_revision"] = requested;
  r["revision"] = revision;
  r["repo_exists"] = repo_exists;
  r["artifact_exists"] = artifact_exists;
  r["unchanged"] = unchanged;
  r["artifact_kind"] = normalized["artifact"]["kind"];
  r["remote_path"] = normalized["source"]["remote_path"];
  r["sha256"] = normalized["artifact"]["sha256"];
  r["size"] = normalized["artifact"]["size"];
  r["planned_action"] = planned_action;
  r["planned_deletions"] = planned_deletions;
  return r;
}

void finish_record(Json& r, const ManagedDistribution& t, const std::optional<std::vector<std::string>>& deleted,
                   const std::string& status) {
  // The key is left out when no deletion was considered, as in a dry run; a skipped target passes
  // an empty list and so shows "[]".
  if (deleted) r["deleted_remote_files"] = *deleted;
  r["status"] = status;
  r["managed_manifest_path"] = path_text(t.managed_manifest_path);
  r["catalog_manifest_path"] = path_text(t.catalog_manifest_path);
}

// Stores one normalized entry in both manifests. `catalog_entry` must refer into `catalog_doc`, so
// that the assignment changes the document that is then written. The catalog is parsed before the
// first write, so a refusal there leaves both files untouched.
void write_back(Json& catalog_doc, Json& catalog_entry, const ManagedDistribution& t, const Json& normalized) {
  catalog_entry = normalized;
  (void)ModelManifest::from_dict(catalog_doc);
  _write_json(t.catalog_manifest_path, catalog_doc);
  _sync_distribution_in_manifest(t.managed_manifest_path, t.distribution_id, normalized);
}

bool is_missing_revision(const std::exception_ptr& error) {
  try {
    // An exception pointer can be examined only by throwing it again, so the type is sorted out by
    // the handlers. Just an HTTP status of 404 counts; time-outs, other statuses and other error
    // types do not.
    std::rethrow_exception(error);
  } catch (const sonara::HttpError& e) {
    return e.http_kind() == sonara::HttpErrorKind::kStatus && e.status() == 404;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Publishes the selected targets one after another. An error ends the run, and targets finished
// before it keep their uploads and rewritten manifests. The flags that skip work contradict
// `force`, so the combination is refused before any folder is read.
std::vector<Json> upload_managed_distributions(const fs::path& managed_root, const PublishOptions& options) {
  if (options.force && (options.skip_existing || options.skip_unchanged))
    throw sonara::ValueError("`force` 不能与 `skip_existing` 或 `skip_unchanged` 同时使用。");
  DiscoverOptions d;
  d.catalog_dir = options.catalog_dir;
  d.model_ids = options.model_ids;
  d.distribution_ids = options.distribution_ids;
  const std::vector<ManagedDistribution> targets = discover_managed_distributions(managed_root, d);
  HubApi api(options.endpoint, options.http);
  const sonara::Clock& clock = options.clock ? *options.clock : sonara::system_clock();
  const std::string token = options.token.value_or("");
  std::vector<Json> results;
  for (const auto& t : targets) {
    Json managed_doc = _read_json(t.managed_manifest_path);
    Json catalog_doc = _read_json(t.catalog_manifest_path);
    Json& managed_entry = _find_distribution(managed_doc, t.distribution_id);
    // This reference into catalog_doc is used much later by write_back, so the document must not
    // be rebuilt or its list resized in between.
    Json& catalog_entry = _find_distribution(catalog_doc, t.distribution_id);
    const PayloadInspection payload = inspect_payload(t.payload_dir);
    // Falls back to an empty object, so a missing or malformed source reads as one with no
    // repository id and no revision.
    const Json source = managed_entry.contains("source") && managed_entry["source"].is_object()
                            ? managed_entry["source"]
                            : Json::object();
    std::optional<std::string> repo_id;
    if (auto it = source.find("repo_id"); it != source.end() && it->is_string()) repo_id = it->get<std::string>();
    // A real id in the manifest wins over the namespace option, which is needed only for entries
    // that were never published.
    if (_is_placeholder_repo_id(repo_id)) {
      if (!options.ns || options.ns->empty())
        throw sonara::ValueError("distribution `" + t.model_id + "/" + t.distribution_id +
                                 "` 仍是占位 repo_id，请通过 `--namespace` 指定命名空间。");
      repo_id = _default_repo_id(*options.ns, t.model_id, t.distribution_id);
    }
    std::string requested = "main";
    if (auto it = source.find("revision"); it != source.end() && it->is_string() && !it->get<std::string>().empty())
      requested = it->get<std::string>();
    const std::string commit_message = "同步模型 " + t.model_id + "/" + t.distribution_id;
    const std::string commit_description = "由 voxmill 于 " + _timestamp_slug(clock) + " 自动上传";
    const bool repo_exists = _repo_exists(api, *repo_id, options.token);
    std::string revision = requested;
    RemoteFileMap remote_files;
    bool artifact_exists = false, unchanged = false;
    std::string planned_action = "upload";
    std::vector<std::string> planned_deletions;
    if (repo_exists) {
      std::tie(revision, remote_files) =
          _resolve_remote_revision_and_files(api, *repo_id, requested, options.token, payload);
      artifact_exists = _artifact_exists_remotely(payload, remote_files);
      // The deletion plan is for the record. The upload takes its own listing again, so the paths
      // it deletes can differ if the repository changes in between.
      if (payload.artifact_kind == "snapshot") planned_deletions = _planned_snapshot_deletions(payload, remote_files);
      // With `force` the comparison is not made at all, so the record says unchanged = false even
      // where the contents are equal.
      if (!options.force && artifact_exists) {
        unchanged = _artifact_is_unchanged(payload, t.payload_dir, remote_files);
        // skip_existing is tested first: with both flags set and equal contents the action is
        // "skip_existing", which leaves the manifests alone, unlike "skip_unchanged".
        if (options.skip_existing) planned_action = "skip_existing";
        else if (options.skip_unchanged && unchanged) planned_action = "skip_unchanged";
      }
    }
    // This also runs for a dry run, so an entry that would not parse is reported there and not
    // first during a real upload.
    Json normalized = _normalize_distribution_data(managed_entry, payload, *repo_id, revision);
    Json record = publish_record(t, *repo_id, requested, revision, repo_exists, artifact_exists, unchanged,
                                 normalized, planned_action, planned_deletions);
    // Everything above only reads from the hub and the disk; leaving here keeps a dry run free of
    // writes.
    if (options.dry_run) {
      finish_record(record, t, std::nullopt, "dry_run");
      results.push_back(std::move(record));
      continue;
    }
    if (planned_action == "skip_existing") {
      finish_record(record, t, std::vector<std::string>{}, "skipped_existing");
      results.push_back(std::move(record));
      continue;
    }
    if (planned_action == "skip_unchanged") {
      // Nothing is sent, but the manifests are still brought into line, since they may hold an old
      // repository id, revision or hash for contents that are already on the hub.
      write_back(catalog_doc, catalog_entry, t, normalized);
      finish_record(record, t, std::vector<std::string>{}, "skipped_unchanged");
      results.push_back(std::move(record));
      continue;
    }
    // Called even when the repository was found, because a false `repo_exists` may only mean that
    // the question failed; the last argument makes an existing repository acceptable.
    api.create_repo(*repo_id, token, options.visibility, options.license_name, true);
    std::vector<std::string> deleted;
    try {
      deleted = _upload_payload_to_repo(api, t, payload, *repo_id, revision, token, commit_message,
                                        commit_description);
    } catch (const std::exception& first) {
      // Only a "main" branch the repository lacks moves the upload to
      // "master"; any other failure is the run's error, and a failed retry
      // reports both.
      if (revision != "main" || !is_missing_revision(std::current_exception())) throw;
      // The text is copied because the handler below has its own error, and the final message has
      // to quote both.
      const std::string first_text = first.what();
      try {
        deleted = _upload_payload_to_repo(api, t, payload, *repo_id, "master", token, commit_message,
                                          commit_description);
      } catch (const std::exception& second) {
        throw sonara::RuntimeError("上传到 main 失败: " + first_text + "；改用 master 也失败: " + second.what(),
                                   std::current_exception());
      }
      revision = "master";
      // The stored entry must name the branch that received the files, so it is built again from
      // the same managed entry. In the record only `revision` needs replacing: hash, size and
      // remote path come from the payload, and the requested revision stays as it was.
      normalized = _normalize_distribution_data(managed_entry, payload, *repo_id, revision);
      record["revision"] = revision;
    }
    // Reached only after the upload has succeeded, so the manifests do not name a revision that
    // failed to receive the files.
    write_back(catalog_doc, catalog_entry, t, normalized);
    finish_record(record, t, deleted, "uploaded");
    results.push_back(std::move(record));
  }
  clear_builtin_manifest_cache();
  return results;
}

// ---- Download round trip ----

Json _compare_path_pair(const fs::path& source_path, const fs::path& installed_path) {
  std::error_code ec;
  const bool source_exists = fs::exists(source_path, ec);
  const bool installed_exists = fs::exists(installed_path, ec);
  Json c = Json::object();
  c["source_path"] = path_text(source_path);
  c["installed_path"] = path_text(installed_path);
  c["source_exists"] = source_exists;
  c["installed_exists"] = installed_exists;
  // Both matches start as false, so a pair with a missing side counts as a mismatch. Such a result
  // has no size or hash members, and readers must test the existence flags before using them.
  c["size_match"] = false;
  c["sha256_match"] = false;
  if (!source_exists || !installed_exists) return c;
  const int64_t source_size = _path_size(source_path);
  const int64_t installed_size = _path_size(installed_path);
  const std::string source_sha = _path_sha256(source_path);
  const std::string installed_sha = _path_sha256(installed_path);
  c["source_size"] = source_size;
  c["installed_size"] = installed_size;
  c["source_sha256"] = source_sha;
  c["installed_sha256"] = installed_sha;
  c["size_match"] = source_size == installed_size;
  c["sha256_match"] = source_sha == installed_sha;
  return c;
}

// Gives the local counterpart of what an install puts at its target path: the one payload file, or
// the payload folder for other kinds.
fs::path _distribution_artifact_source_path(const ManagedDistribution& target, const Json& distribution_data) {
  if (!distribution_data.is_object()) throw sonara::TypeError("distribution 必须是对象。");
  if (distribution_data.at("artifact").at("kind") == "file") {
    const Json& remote = distribution_data.at("source").at("remote_path");
    if (remote.is_null()) throw sonara::ValueError("file 类型 distribution 缺少 source.remote_path。");
    const std::string rel = remote.get<std::string>();
    // Must come before the paths are joined, because joining an absolute path would discard the
    // payload folder, and ".." parts could lead out of it.
    if (!is_contained_relpath(rel, false))
      throw sonara::ValueError("source.remote_path 越出 payload 目录: " + rel);
    return target.payload_dir / rel;
  }
  return target.payload_dir;
}

namespace {

bool both_match(const Json& c) { return c["size_match"].get<bool>() && c["sha256_match"].get<bool>(); }

}  // namespace

// Installs the selected targets from the hub and compares the result with the managed folder. A
// mismatch is recorded and the run goes on, whereas a failing install or a missing manifest member
// throws and no report is returned.
Json verify_download_roundtrip(const fs::path& managed_root, const RoundtripOptions& options) {
  DiscoverOptions d;
  d.catalog_dir = options.catalog_dir;
  d.model_ids = options.model_ids;
  d.distribution_ids = options.distribution_ids;
  const std::vector<ManagedDistribution> targets = discover_managed_distributions(managed_root, d);
  fs::path models_root;
  bool temporary = false;
  if (options.models_root) {
    models_root = *options.models_root;
  } else {
    // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
    // real folder name afterwards.
    std::string templ = (fs::temp_directory_path() / "voxmill-modelscope-verify-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw sonara::FileSystemError("无法创建临时目录: " + templ);
    models_root = templ;
    temporary = true;
  }
  // The temporary root goes whatever happens below.
  struct RootGuard {
    fs::path root;
    bool active;
    ~RootGuard() {
      std::error_code ec;
      if (active) fs::remove_all(root, ec);
    }
  } guard{models_root, temporary};
  Json results = Json::array();
  // Starting with true is sound because discovery throws when it finds no target, so success
  // cannot be reported for an empty run.
  bool overall = true;
  try {
    for (const auto& t : targets) {
      Json doc = _read_json(t.managed_manifest_path);
      // Takes a copy of the managed entry; its paths are the expected side of the comparisons
      // below.
      const Json dist = _find_distribution(doc, t.distribution_id);
      InstallOptions io;
      io.distribution = t.distribution_id;
      io.models_root = models_root;
      io.catalog_dir = options.catalog_dir;
      io.force = true;
      io.hub = options.hub;
      install_model(t.model_id, io);
      const fs::path install_dir = models_root / t.model_id / t.distribution_id;
      InstalledModel installed = load_installed_model(install_dir);
      const Json& runtime = dist.at("runtime");
      Json entry_check = _compare_path_pair(t.managed_dir / runtime.at("entry_relpath").get<std::string>(),
                                            installed.entry_path);
      Json artifact_check =
          _compare_path_pair(_distribution_artifact_source_path(t, dist),
                             install_dir / dist.at("install").at("target_relpath").get<std::string>());
      Json runtime_checks = Json::object();
      if (auto f = runtime.find("files"); f != runtime.end() && f->is_object()) {
        for (auto it = f->begin(); it != f->end(); ++it) {
          // The managed side is joined to its folder, while the installed path is used as the
          // loader gives it. A key the installed model lacks makes `at` throw and ends the run.
          runtime_checks[it.key()] = _compare_path_pair(t.managed_dir / it.value().get<std::string>(),
                                                        installed.runtime_files.at(it.key()).get<std::string>());
        }
      }
      Json required_checks = Json::array();
      if (auto r = runtime.find("required_files"); r != runtime.end() && r->is_array()) {
        for (const auto& rel : *r)
          required_checks.push_back(
              _compare_path_pair(t.managed_dir / rel.get<std::string>(), install_dir / rel.get<std::string>()));
      }
      bool success = both_match(entry_check) && both_match(artifact_check);
      // Stops at the first mismatch, but that affects only the verdict; the report carries the
      // result of every comparison made above.
      for (auto it = runtime_checks.begin(); success && it != runtime_checks.end(); ++it) success = both_match(*it);
      for (const auto& c : required_checks) success = success && both_match(c);
      overall = overall && success;
      Json e = Json::object();
      e["model_id"] = t.model_id;
      e["distribution_id"] = t.distribution_id;
      e["success"] = success;
      e["entry_path"] = path_text(installed.entry_path);
      e["install_dir"] = path_text(install_dir);
      e["artifact_kind"] = dist.at("artifact").at("kind");
      e["entry_check"] = entry_check;
      e["artifact_check"] = artifact_check;
      e["runtime_checks"] = runtime_checks;
      e["required_checks"] = required_checks;
      results.push_back(std::move(e));
    }
  } catch (...) {
    // The cache is cleared on the failing path too, and the original error then goes on unchanged.
    clear_builtin_manifest_cache();
    throw;
  }
  clear_builtin_manifest_cache();
  Json report = Json::object();
  report["success"] = overall;
  // When the root is temporary this path is for information only, because the guard removes the
  // folder as the function returns.
  report["models_root"] = path_text(models_root);
  report["temporary_models_root"] = temporary;
  report["results"] = std::move(results);
  return report;
}

// ---- Hub token ----

namespace {

constexpr size_t kMaxTokenFileBytes = 64 * 1024;

}  // namespace

// Takes the token from the given file, else from the environment. A file that was named explicitly
// is binding: if it is unsuitable the call throws, and if its first line is blank the result is
// none, without turning to the environment.
std::optional<std::string> read_hub_token(const std::optional<fs::path>& token_file) {
  auto trimmed = [](std::string t) -> std::optional<std::string> {
    // Only the first line counts, so "  abc \r\nnote" gives "abc", and a text that begins with a
    // line break gives none.
    size_t nl = t.find_first_of("\r\n");
    if (nl != std::string::npos) t.resize(nl);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    size_t b = t.find_first_not_of(" \t");
    if (b == std::string::npos) return std::nullopt;
    return t.substr(b);
  };
  if (token_file) {
    // stat follows links, so the tests below apply to the target file. Any failure of the call is
    // reported as a missing file.
    struct stat st {};
    if (::stat(token_file->c_str(), &st) != 0)
      throw sonara::FileNotFoundError("令牌文件不存在: " + path_text(*token_file));
    if (!S_ISREG(st.st_mode)) throw sonara::ValueError("令牌文件不是普通文件: " + path_text(*token_file));
    // The mask covers the group and other bits: mode 0600 leaves 0 and passes, while 0640 leaves
    // 040 and is refused.
    if ((st.st_mode & 077) != 0)
      throw sonara::ValueError("令牌文件的权限过宽（只允许所有者读写）: " + path_text(*token_file));
    if (st.st_uid != ::getuid()) throw sonara::ValueError("令牌文件不属于当前用户: " + path_text(*token_file));
    if (st.st_size > static_cast<off_t>(kMaxTokenFileBytes)) throw sonara::ValueError("令牌文件过大: " + path_text(*token_file));
    // The limit is given again because the file may have grown since its size was looked up.
    return trimmed(sonara::read_text_file(*token_file, kMaxTokenFileBytes));
  }
  if (const char* env = std::getenv(HUB_TOKEN_ENV)) return trimmed(env);
  return std::nullopt;
}

}  // namespace voxmill

// The maintainers' toolkit for the model hub: the managed tree of installed
// distributions whose payloads are published, payload classification,
// normalising a distribution's source/artifact/install data from its payload
// and writing it back into manifests, the catalog document the application
// ships as "model_catalog.json", and read-only questions about a hub
// repository.
//
//   auto targets = voxmill::discover_managed_distributions("model/managed", {.catalog_dir = dir});
//   auto payload = voxmill::inspect_payload(targets[0].payload_dir);
//   auto normalized = voxmill::_normalize_distribution_data(entry, payload, "team/x-y", "main");
//   voxmill::_sync_distribution_in_manifest(targets[0].managed_manifest_path, "y", normalized);
//   Json catalog = voxmill::export_model_catalog({});
//
// No state and no threads: everything runs on the caller's thread. Manifests
// are rewritten atomically (temporary file renamed over the target), so a
// failed write leaves the old file. Queries of the hub never fail: trouble
// reads as an empty listing or a missing repository.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/jsonio.h"
#include "voxmill/core/manifest.h"
#include "voxmill/models/hubclient.h"

namespace voxmill {

inline constexpr const char* MODELSCOPE_REPO_TYPE_MODEL = "model";
inline constexpr const char* PLACEHOLDER_REPO_ID = "__replace_me__";
// Files a hub model repository carries by itself: never payload, never stale.
inline const std::set<std::string> MODELSCOPE_MANAGED_METADATA_FILES = {"README.md", "configuration.json"};

// The shape of a local payload directory.
struct PayloadInspection {
  std::string artifact_kind;                // "file" or "snapshot"
  std::filesystem::path artifact_path;      // the single file, or the payload directory
  std::vector<std::string> file_paths;      // relative, "/"-separated, code-point order, never empty
  std::optional<std::string> remote_path;   // file: its relative path (= path in the repository)
  bool operator==(const PayloadInspection&) const = default;
};

// One installed distribution of the managed tree
// (<managed root>/<model id>/<distribution id>/{voxmill_model.json,payload/}).
// Paths keep the form of the root and catalog directory given.
struct ManagedDistribution {
  std::string model_id;
  std::string distribution_id;
  std::filesystem::path managed_dir;
  std::filesystem::path payload_dir;
  std::filesystem::path managed_manifest_path;
  std::filesystem::path catalog_manifest_path;
  bool operator==(const ManagedDistribution&) const = default;
};

// ---- JSON documents ----

// Limits of a manifest read by the toolkit (managed tree and catalog).
inline constexpr size_t HUBDESK_MANIFEST_MAX_BYTES = size_t{4} << 20;
inline constexpr int HUBDESK_MANIFEST_MAX_DEPTH = 32;

// The JSON object in the file (FileNotFound/FileSystem/JsonDecode errors of
// the reader; a top level that is not an object: sonara::TypeError).
Json _read_json(const std::filesystem::path& path);
// Pretty-printed (indent 2, non-ASCII as is, final newline), written
// atomically; the parent must exist.
void _write_json(const std::filesystem::path& path, const Json& data);
// The distribution object with that id inside the document (not a copy);
// sonara::KeyError "未找到 distribution `{id}`。" when absent.
Json& _find_distribution(Json& data, const std::string& distribution_id);

// ---- Repository ids ----

bool _is_placeholder_repo_id(const std::optional<std::string>& repo_id);
std::string _default_repo_id(const std::string& ns, const std::string& model_id, const std::string& distribution_id);

// ---- Payloads and discovery ----

// Every file at any depth (links to files count; linked directories are not
// entered), as relative "/"-separated paths in code-point order.
std::vector<std::string> _iter_payload_files(const std::filesystem::path& payload_dir);

// Not a directory: sonara::FileNotFoundError "payload 目录不存在: {dir}";
// no file: sonara::ValueError "payload 目录为空: {dir}". One file at the top
// level and no subdirectory: "file", else "snapshot".
PayloadInspection inspect_payload(const std::filesystem::path& payload_dir);

struct DiscoverOptions {
  std::optional<std::filesystem::path> catalog_dir;    // none: the built-in catalog
  std::optional<std::set<std::string>> model_ids;      // none: all
  std::optional<std::set<std::string>> distribution_ids;
};

// Every "<model>/<distribution>/voxmill_model.json" below the root, sorted by
// model then distribution name; the first bad entry fails the call, nothing
// found: sonara::FileNotFoundError "在 {root} 下未找到可处理的受管模型目录。".
std::vector<ManagedDistribution> discover_managed_distributions(const std::filesystem::path& managed_root,
                                                                const DiscoverOptions& options = {});

// ---- Normalisation and write-back ----

// A new distribution object with source/artifact/install set from the
// payload (existing members keep their place); validated.
Json _normalize_distribution_data(const Json& distribution_data, const PayloadInspection& payload_info,
                                  const std::string& repo_id, const std::string& revision);

// Replaces the distribution in the manifest file by `normalized_distribution`,
// validates the whole document and rewrites the file; a failure leaves the
// file unchanged.
void _sync_distribution_in_manifest(const std::filesystem::path& manifest_path, const std::string& distribution_id,
                                    const Json& normalized_distribution);

// ---- Catalog export ----

struct ExportCatalogOptions {
  std::optional<std::filesystem::path> catalog_dir;   // none: the built-in catalog
  std::optional<std::filesystem::path> managed_root;  // only for the debug keys
  bool include_undownloadable = false;
  bool include_debug_metadata = false;
  std::optional<std::set<std::string>> model_ids;     // none: all
  const sonara::Clock* clock = nullptr;               // "generated_at"; none: the system clock
};

bool _distribution_is_downloadable(const DistributionManifest& distribution);
// The model catalog document (schema_version 1); writes nothing.
Json export_model_catalog(const ExportCatalogOptions& options = {});

// ---- Hub repository state (queries never fail) ----

using RemoteFileMap = std::map<std::string, Json>;  // "Path" -> listing record, folders left out

std::set<std::string> _list_remote_file_paths(const HubApi& api, const std::string& repo_id,
                                              const std::string& revision, const std::optional<std::string>& token);
RemoteFileMap _list_remote_file_meta(const HubApi& api, const std::string& repo_id, const std::string& revision,
                                     const std::optional<std::string>& token);
bool _repo_exists(const HubApi& api, const std::string& repo_id, const std::optional<std::string>& token);
bool _artifact_exists_remotely(const PayloadInspection& payload_info, const RemoteFileMap& remote_files);
bool _artifact_is_unchanged(const PayloadInspection& payload_info, const std::filesystem::path& payload_dir,
                            const RemoteFileMap& remote_files);
// The requested revision, then "master" when "main" was asked for.
std::pair<std::string, RemoteFileMap> _resolve_remote_revision_and_files(
    const HubApi& api, const std::string& repo_id, const std::string& requested_revision,
    const std::optional<std::string>& token, const PayloadInspection& payload_info);
// Local time as "%Y%m%d_%H%M%S".
std::string _timestamp_slug(const sonara::Clock& clock = sonara::system_clock());

// ---- Publishing ----

struct PublishOptions {
  std::optional<std::filesystem::path> catalog_dir;
  std::optional<std::string> ns;                       // namespace for placeholder repository ids
  std::optional<std::string> token;                    // never stored, printed or put in a result
  std::string visibility = "public";
  std::optional<std::string> endpoint;
  std::optional<std::set<std::string>> model_ids;
  std::optional<std::set<std::string>> distribution_ids;
  std::string license_name = "apache-2.0";
  bool skip_existing = false;
  bool skip_unchanged = false;
  bool force = false;
  bool dry_run = false;
  std::shared_ptr<sonara::HttpClient> http;            // none: the hub client's own
  const sonara::Clock* clock = nullptr;                // commit time stamps; none: the system clock
};

// Paths of a snapshot's remote listing that the payload no longer has
// (metadata files kept), sorted; empty for a file artifact.
std::vector<std::string> _planned_snapshot_deletions(const PayloadInspection& payload_info,
                                                     const RemoteFileMap& remote_files);

// Uploads the payload in one commit; for a snapshot then deletes, by exact
// path, the files listed before the upload that the payload does not hold.
// Returns the deleted paths, sorted.
std::vector<std::string> _upload_payload_to_repo(const HubApi& api, const ManagedDistribution& target,
                                                 const PayloadInspection& payload_info, const std::string& repo_id,
                                                 const std::string& revision, const std::string& token,
                                                 const std::string& commit_message,
                                                 const std::string& commit_description);

// Publishes every selected managed distribution; one result map per
// distribution. A failure ends the run; manifests of a distribution are
// written only after its upload (and pruning) succeeded, so a rerun repairs
// a run that failed halfway.
std::vector<Json> upload_managed_distributions(const std::filesystem::path& managed_root,
                                               const PublishOptions& options = {});

// ---- Hub token ----

// The hub token for writes: the file's first line when a file is given (it
// must belong to the user and be readable by nobody else, else
// sonara::ValueError), otherwise MODELSCOPE_API_TOKEN; none when neither
// holds one. The token never appears in an error text.
std::optional<std::string> read_hub_token(const std::optional<std::filesystem::path>& token_file);

// ---- Download round trip ----

struct RoundtripOptions {
  std::optional<std::filesystem::path> catalog_dir;
  std::optional<std::filesystem::path> models_root;   // none: a temporary root, removed afterwards
  std::optional<std::set<std::string>> model_ids;
  std::optional<std::set<std::string>> distribution_ids;
  std::shared_ptr<const HubApi> hub;                   // none: the store's default client
};

// {source_path, installed_path, source_exists, installed_exists, size_match,
// sha256_match[, source_size, installed_size, source_sha256, installed_sha256]}.
Json _compare_path_pair(const std::filesystem::path& source_path, const std::filesystem::path& installed_path);
std::filesystem::path _distribution_artifact_source_path(const ManagedDistribution& target,
                                                         const Json& distribution_data);

// Installs every selected managed distribution from the hub through the
// model store (forced) and compares entry, artifact, runtime and required
// files with the managed copy. Returns {success, models_root,
// temporary_models_root, results}. A temporary models root is removed
// before returning, also when the run fails.
Json verify_download_roundtrip(const std::filesystem::path& managed_root, const RoundtripOptions& options = {});

}  // namespace voxmill

// A small client of the ModelScope model hub's HTTP API: repository
// revisions and file listings, file addresses, single-file and snapshot
// downloads with per-file progress objects, cookies from an access token.
//
//   voxmill::HubApi api;                                  // endpoint: get_endpoint()
//   auto cookies = api.get_cookies();                     // stored login or none
//   auto endpoint = api.get_endpoint_for_read("owner/repo");
//   auto rev = api.get_valid_revision("owner/repo", std::nullopt, cookies, endpoint);
//   auto files = api.get_model_files("owner/repo", rev, true, cookies, endpoint);
//
// The endpoint comes from MODELSCOPE_DOMAIN (a host name, taken as https, or
// a full "http://host:port" URL), else https://www.modelscope.cn. Every path a
// listing names is checked to stay inside the local folder before a byte is
// written, and every downloaded file is checked against the listing's "Size"
// and "Sha256" when the listing gives them.
//
// Errors: sonara::RuntimeError (and HttpError) whose text begins with
// "下载失败: "; cookie and token values never appear in a text.
// Thread-safe: HubApi keeps no mutable state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/httpclient.h"
#include "common/jsonio.h"

namespace voxmill {

using sonara::Json;

inline constexpr const char* DEFAULT_HUB_ENDPOINT = "https://www.modelscope.cn";
inline constexpr const char* HUB_DOMAIN_ENV = "MODELSCOPE_DOMAIN";
inline constexpr const char* HUB_TOKEN_ENV = "MODELSCOPE_API_TOKEN";
inline constexpr const char* HUB_DEFAULT_REVISION = "master";
// Where download_file keeps a file while it arrives, inside the local folder.
inline constexpr const char* HUB_TEMPORARY_FOLDER_NAME = "._____temp";

// The hub endpoint for this process (see the top of this file).
std::string get_endpoint();

// Login cookies. The value is a Cookie header; it is never logged or shown.
struct HubCookies {
  std::string header;
};

class ModelScopeConfig {
 public:
  // "voxmill/<version>; platform/<word>; session_id/<random hex>".
  static std::string get_user_agent();
  // The stored login: a session cookie from MODELSCOPE_API_TOKEN, or none.
  static std::optional<HubCookies> get_cookies();
};

// Time-outs and limits of hub traffic.
struct HubHttpOptions {
  int64_t connect_timeout_ms = 15000;
  int64_t api_timeout_ms = 60000;            // listings, revisions
  int64_t upload_timeout_ms = 3600000;       // one commit, whole transfer
  int64_t api_max_bytes = sonara::JSON_MAX_REPLY_BYTES;  // one API reply, decoded
  int64_t download_timeout_ms = 86400000;    // one file, whole transfer
  // A file download slower than download_stall_bytes_per_s for this long aborts.
  int64_t download_stall_timeout_ms = 60000;
  int64_t download_stall_bytes_per_s = 1024;
  std::optional<std::string> proxy;          // see sonara::HttpRequest::proxy
};

class HubApi {
 public:
  // endpoint none: get_endpoint(). http null: a libcurl client of its own.
  explicit HubApi(std::optional<std::string> endpoint = std::nullopt,
                  std::shared_ptr<sonara::HttpClient> http = nullptr, HubHttpOptions options = {});

  const std::string& endpoint() const { return endpoint_; }

  // A session cookie for `access_token` when given, else the stored login.
  // With neither and `cookies_required`: sonara::ValueError.
  std::optional<HubCookies> get_cookies(const std::optional<std::string>& access_token = std::nullopt,
                                        bool cookies_required = false) const;

  // The endpoint reads of this repository go to (this client's endpoint).
  std::string get_endpoint_for_read(const std::string& repo_id) const;

  // GET {endpoint}/api/v1/models/{repo_id}: true on 200, false on 404, else throws.
  bool repo_exists(const std::string& repo_id, const std::optional<std::string>& access_token = std::nullopt,
                   const std::optional<std::string>& endpoint = std::nullopt) const;

  // The revision to read: `revision` when the repository has it as a branch
  // or tag (else a not-found error), or with none the newest tag, else
  // "master".
  std::string get_valid_revision(const std::string& repo_id, const std::optional<std::string>& revision,
                                 const std::optional<HubCookies>& cookies,
                                 const std::optional<std::string>& endpoint = std::nullopt) const;

  // The repository's file records in the hub's order ("Name", "Path",
  // "Type" — "tree" for a folder —, "Size", "Sha256", ...), without
  // ".gitignore" and ".gitattributes".
  std::vector<Json> get_model_files(const std::string& repo_id, const std::optional<std::string>& revision,
                                    bool recursive, const std::optional<HubCookies>& use_cookies,
                                    const std::optional<std::string>& endpoint = std::nullopt) const;

  // Raw request to the hub's JSON API: checks the HTTP status and the
  // envelope ({"Code", "Success", "Message", "Data"}) and returns "Data".
  Json api_get(const std::string& path, const sonara::HttpPairs& query, const std::optional<HubCookies>& cookies,
               const std::optional<std::string>& endpoint = std::nullopt) const;

  // ---- Writes (each needs an access token; errors begin "上传失败: ") ----
  //
  // Wire format: the JSON API with the same envelope as reads, the token as
  // the session cookie.
  //   POST {endpoint}/api/v1/models        {"Path": owner, "Name": name,
  //        "ChineseName": name, "Visibility": 5 public | 3 internal | 1 private,
  //        "License": license}
  //   POST {endpoint}/api/v1/repos/models/{owner}/{name}/commit/{revision}
  //        {"commit_message", "commit_description", "actions": [
  //          {"action": "create", "path", "encoding": "base64", "content"} |
  //          {"action": "delete", "path"}]}
  //        -> Data {"deleted_files": [paths]}
  // One commit is atomic on the hub: all its actions land or none.

  // With exist_ok an existing repository is no error (asked first).
  void create_repo(const std::string& repo_id, const std::string& token, const std::string& visibility = "public",
                   const std::string& license = "apache-2.0", bool exist_ok = true) const;
  struct CommitFile {
    std::string path_in_repo;               // "/"-separated, checked to stay inside the repository
    std::filesystem::path local_path;
  };
  // Uploads every file in one commit on `revision`. Each is read whole: one
  // that is no regular file, or larger than HUB_UPLOAD_MAX_FILE_BYTES, is
  // refused before anything is sent (sonara::NotRegularFileError,
  // sonara::FileTooLongError).
  void upload_files(const std::string& repo_id, const std::vector<CommitFile>& files, const std::string& token,
                    const std::string& revision, const std::string& commit_message,
                    const std::string& commit_description) const;
  // Deletes exactly these paths (no patterns) in one commit; returns the
  // paths the hub reports deleted, sorted.
  std::vector<std::string> delete_files(const std::string& repo_id, const std::vector<std::string>& paths,
                                        const std::string& token, const std::string& revision,
                                        const std::string& commit_message) const;

  sonara::HttpClient& http() const { return *http_; }
  const HubHttpOptions& options() const { return options_; }

 private:
  Json api_call(const std::string& method, const std::string& path, const sonara::HttpPairs& query,
                const std::optional<std::string>& body, const std::optional<HubCookies>& cookies,
                const std::optional<std::string>& endpoint, const char* fail_prefix, int64_t timeout_ms) const;

  std::string endpoint_;
  std::shared_ptr<sonara::HttpClient> http_;
  HubHttpOptions options_;
};

// The largest file one commit carries (sent whole, base64 in the body): the
// most a model archive may unpack to when installed.
inline constexpr size_t HUB_UPLOAD_MAX_FILE_BYTES = size_t{8} << 30;

// The "deleted_files" of a delete commit's reply (absent: none), sorted;
// anything but a list of at most HUB_MAX_DELETED_FILES texts is refused.
inline constexpr size_t HUB_MAX_DELETED_FILES = 100000;
std::vector<std::string> _parse_deleted_files(const Json& data);

// {endpoint}/api/v1/models/{repo_id}/repo?Revision={revision}&FilePath={file_path}
std::string get_file_download_url(const std::string& repo_id, const std::string& file_path,
                                  const std::string& revision, const std::string& endpoint);

// Per-file progress, made by the client for every file it downloads:
// update() with the size of each piece received, end() once the file is
// complete and verified. Calls for one file come from one thread.
class HubProgressCallback {
 public:
  HubProgressCallback(std::string filename, int64_t file_size);
  virtual ~HubProgressCallback();
  virtual void update(int64_t size);
  virtual void end();
  const std::string filename;
  const int64_t file_size;
};
using HubProgressCallbackFactory =
    std::function<std::unique_ptr<HubProgressCallback>(const std::string& filename, int64_t file_size)>;

// Places downloaded files below the local folder under their repository path.
class ModelFileCache {
 public:
  explicit ModelFileCache(std::filesystem::path root);
  const std::filesystem::path& root() const { return root_; }
  // root/relpath; sonara::ValueError when `relpath` would leave the root.
  std::filesystem::path local_path(const std::string& relpath) const;
  // Moves a finished temporary file into place and returns its path.
  std::filesystem::path put_file(const std::string& relpath, const std::filesystem::path& temp_file) const;

 private:
  std::filesystem::path root_;
};

// The temporary folder (local_dir/"._____temp", created) and the cache rooted
// at local_dir.
std::pair<std::filesystem::path, ModelFileCache> create_temporary_directory_and_cache(
    const std::filesystem::path& local_dir);

// Downloads one file of a listing record to the cache: checks its "Path",
// streams it into the temporary folder, checks "Size" and "Sha256" when the
// record has them, then moves it into place. Returns the local path. A
// "Size" is a whole number of bytes (a text of digits counts as one; anything
// else is refused), and a body that grows past it is cut off at once. A
// failure of the transfer is an HttpError "下载失败: ..."; a file the disk
// refuses to take is a sonara::FileSystemError "无法写入下载的文件（<cause>），
// 请检查磁盘空间和文件夹权限".
std::filesystem::path download_file(const std::string& url, const Json& file_record,
                                    const std::filesystem::path& temporary_cache_dir, const ModelFileCache& cache,
                                    const sonara::HttpPairs& headers, const std::optional<HubCookies>& cookies,
                                    const std::vector<HubProgressCallbackFactory>& progress_callbacks = {},
                                    const HubApi* api = nullptr);

struct SnapshotOptions {
  std::optional<std::string> revision;
  std::vector<std::string> ignore_patterns;  // fnmatch patterns on the repository path
  std::vector<HubProgressCallbackFactory> progress_callbacks;
  std::optional<std::string> endpoint;       // none: the client's endpoint
  std::optional<std::string> access_token;   // none: the stored login
};

// Downloads every file of the repository not matched by an ignore pattern
// into local_dir under its repository path, then writes the metadata files
// ".msc" (the listing) and ".mv" (the revision) at the top. Returns local_dir.
std::filesystem::path snapshot_download(const std::string& model_id, const std::filesystem::path& local_dir,
                                        const SnapshotOptions& options = {}, const HubApi* api = nullptr);

}  // namespace voxmill

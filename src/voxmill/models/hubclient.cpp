/*
 * Talks to the ModelScope hub over HTTP: it creates repositories, commits and deletes files, and
 * copies a whole repository snapshot into a local folder. JSON requests go through one call that
 * turns the hub's reply envelope into its data or an error with a download or upload prefix. A
 * snapshot settles the revision, fetches the listing and checks its paths, and then moves each
 * file through a temporary name, a size and digest check and a rename. The records of what was
 * fetched are written last. Clients built without an HTTP client of their own share one per
 * process.
 */
#include "voxmill/models/hubclient.h"

#include <fnmatch.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>

#include <openssl/evp.h>

#include "common/errors.h"
#include "common/sha256.h"
#include "common/textform.h"
#include "voxmill/core/manifest.h"
#include "voxmill/core/resolver.h"

namespace voxmill {

using sonara::ascii_trim;

namespace fs = std::filesystem;

namespace {

constexpr const char* kFailPrefix = "下载失败: ";
// At most this much of the hub's own error message reaches a message line.
constexpr std::size_t kHubMessageBytes = 300;

// Request paths begin with a slash, so an endpoint must not end in one. Several trailing slashes
// go at once, and a text of slashes alone becomes empty.
std::string strip_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// n counts digits, not bytes: each digit is the low four bits of one draw, so 32 gives a text of
// 32 characters.
std::string random_hex(size_t n) {
  static const char* hex = "0123456789abcdef";
  std::random_device rd;
  std::mt19937_64 gen(rd());
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(hex[gen() & 15]);
  return out;
}

// Built once, at the first call, even when several threads arrive together. The fallback HubApi
// objects further down therefore share one client instead of each making its own.
std::shared_ptr<sonara::HttpClient> default_http() {
  static std::shared_ptr<sonara::HttpClient> http = std::make_shared<sonara::CurlHttpClient>();
  return http;
}

// Repository ids are "owner/name"; each part must be a plain path component
// so that an id can never change which API path is addressed.
void check_repo_id(const std::string& repo_id) {
  // Exactly one slash is accepted: "a/b" passes, while "a", "a/b/c", "a/" and "a/.." are refused.
  // The id is pasted as it stands into the URL path, where "?", "#" or "%" would change how the
  // rest is read.
  size_t slash = repo_id.find('/');
  bool ok = slash != std::string::npos && repo_id.find('/', slash + 1) == std::string::npos;
  if (ok) {
    for (const std::string& part : {repo_id.substr(0, slash), repo_id.substr(slash + 1)}) {
      if (part.empty() || part == "." || part == ".." || part.find_first_of("?#%\\ ") != std::string::npos) ok = false;
    }
  }
  if (!ok) throw sonara::ValueError(std::string(kFailPrefix) + "无效的仓库 id: " + repo_id);
}

// The listed size: absent or null gives none; a whole number of bytes, as a
// number or a text of digits, gives it; anything else is refused, so a
// listing cannot switch the size check off by quoting the number.
std::optional<int64_t> record_size(const Json& record) {
  auto it = record.find("Size");
  if (it == record.end() || it->is_null()) return std::nullopt;
  constexpr int64_t kMax = int64_t{1} << 50;  // 1 PiB: above any real file, far from overflow
  std::optional<int64_t> size;
  // The unsigned test comes first because the JSON library also reports unsigned values as
  // integers. The comparison is made before the cast, so a value above the signed range is refused
  // rather than turned negative.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() <= static_cast<uint64_t>(kMax)) size = static_cast<int64_t>(it->get<uint64_t>());
  } else if (it->is_number_integer()) {
    if (it->get<int64_t>() >= 0 && it->get<int64_t>() <= kMax) size = it->get<int64_t>();
  } else if (it->is_number_float()) {
    const double d = it->get<double>();
    // The range is tested before the cast, since converting a double outside the integer's range
    // is undefined. The round trip then accepts 10.0 as 10 and refuses 10.5; NaN fails the first
    // comparison.
    if (d >= 0 && d <= static_cast<double>(kMax) && d == static_cast<double>(static_cast<int64_t>(d))) {
      size = static_cast<int64_t>(d);
    }
  } else if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    // Fifteen digits reach at most 999999999999999, which is below 2^50 (1125899906842624), so
    // stoll cannot overflow and the limit above holds without a second test. Signs, spaces and an
    // empty text are refused.
    if (!text.empty() && text.size() <= 15 && text.find_first_not_of("0123456789") == std::string::npos) {
      size = std::stoll(text);
    }
  }
  if (!size) throw sonara::RuntimeError(std::string(kFailPrefix) + "文件记录的 Size 无效: " + sonara::dump_json(*it, -1));
  return size;
}

// The disk or its folder refused what a download writes (full, read-only,
// not allowed): no failure of the hub or the network, whatever the write.
[[noreturn]] void throw_disk_refusal(const std::error_code& code, std::exception_ptr cause) {
  throw sonara::FileSystemError(sonara::download_write_failure_text(sonara::file_failure_cause(code)), cause);
}

// A file-system failure while placing downloads is a download failure, said
// in one sentence with its cause; the library's text stays in the chain.
template <typename Fn>
auto fs_as_download_failure(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const fs::filesystem_error& e) {
    // Only file-system exceptions are translated. Anything else thrown inside fn, such as
    // put_file's own RuntimeError, passes through unchanged and does not get a second prefix.
    if (sonara::write_refused_by_disk(e.code())) throw_disk_refusal(e.code(), std::current_exception());
    throw sonara::RuntimeError(std::string(kFailPrefix) + sonara::file_failure_text(e), std::current_exception());
  }
}

// The system's code behind a file-system failure of ours, if it has one.
std::optional<std::error_code> system_code_of(const sonara::Error& error) {
  // A stored exception can be examined only by throwing it again. Without a cause nothing is
  // thrown and the result is none; a cause of another type is swallowed here, because the caller
  // still holds the original error.
  try {
    if (error.cause()) std::rethrow_exception(error.cause());
  } catch (const std::system_error& e) {
    return e.code();
  } catch (...) {
  }
  return std::nullopt;
}

// An absent, empty or non-text digest gives none, and download_file then skips the digest
// comparison. This differs from record_size, which throws on a malformed value.
std::optional<std::string> record_sha256(const Json& record) {
  auto it = record.find("Sha256");
  if (it == record.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::string record_path(const Json& record) {
  auto it = record.find("Path");
  if (it == record.end() || !it->is_string()) throw sonara::ValueError(std::string(kFailPrefix) + "文件记录缺少 Path。");
  return it->get<std::string>();
}

// Only the exact text "tree" marks a folder. A record without a Type counts as a file and must
// therefore have a Path.
bool is_tree(const Json& record) {
  auto it = record.find("Type");
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == "tree";
}

// A failed hub request as the hub's failure ("下载失败: ..."): kind, status
// and cause kept, every text with the request's secrets hidden. A download
// file the disk refused (full, read-only, not allowed) is no failure of the
// hub or the network: it is a FileSystemError in the HTTP client's one
// sentence for it, with the request's error as its cause, for the log.
[[noreturn]] void throw_hub_http_error(const sonara::HttpError& error, const char* prefix,
                                       const sonara::SecretTexts& secrets) {
  // The cause and the body are taken from this hidden copy too, not just the message, so that
  // logging the whole chain shows no more than the top line does.
  const sonara::HttpError hidden = error.hidden(secrets);
  if (error.failure() == sonara::HttpFailure::kFile) {
    throw sonara::FileSystemError(sonara::http_failure_text(hidden), std::make_exception_ptr(hidden));
  }
  // The kind and status must survive the rewrapping: repo_exists recognises a missing repository
  // by kStatus and 404 on the error thrown here.
  sonara::HttpError out(error.http_kind(), prefix + std::string(hidden.what()), error.status(), hidden.body(),
                        std::make_exception_ptr(hidden));
  out.set_failure(error.failure());
  out.set_detail(hidden.detail());
  out.set_reason(hidden.reason());
  out.set_request_sent(error.request_sent());
  throw out;
}

// Hashing the path gives a flat name of fixed length, so "a/x.bin" and "b/x.bin" do not meet and a
// long path still fits: 32 + 1 + 8 + 5 = 46 characters. The random part separates two downloads of
// the same file into one folder.
std::string temp_name_for(const std::string& relpath) {
  return sonara::sha256_hex(relpath).substr(0, 32) + "." + random_hex(8) + ".part";
}

}  // namespace

// An unset or blank variable gives the default. A value that names its scheme keeps it, and a bare
// host gets https in front.
std::string get_endpoint() {
  const char* v = std::getenv(HUB_DOMAIN_ENV);
  std::string domain = v ? ascii_trim(v) : std::string();
  if (domain.empty()) return DEFAULT_HUB_ENDPOINT;
  if (domain.find("://") != std::string::npos) return strip_trailing_slash(domain);
  return "https://" + strip_trailing_slash(domain);
}

// The session id is made once per process, so requests from one run carry the same id and a
// restart gets a new one.
std::string ModelScopeConfig::get_user_agent() {
  static const std::string session = random_hex(32);
  return "voxmill/0.1.0; platform/" + std::string(sonara::platform_word(sonara::build_platform())) + "; session_id/" + session;
}

// The environment is read on each call, so a changed token takes effect at the next lookup. A
// token of blanks counts as none.
std::optional<HubCookies> ModelScopeConfig::get_cookies() {
  const char* v = std::getenv(HUB_TOKEN_ENV);
  std::string token = v ? ascii_trim(v) : std::string();
  if (token.empty()) return std::nullopt;
  return HubCookies{"m_session_id=" + token};
}

// Without an endpoint the environment is read here, once; a later change to the variable does not
// reach an object already built. A null client is replaced by the shared one, so http_ can be
// dereferenced without a test.
HubApi::HubApi(std::optional<std::string> endpoint, std::shared_ptr<sonara::HttpClient> http, HubHttpOptions options)
    : endpoint_(endpoint ? strip_trailing_slash(*endpoint) : get_endpoint()),
      http_(http ? std::move(http) : default_http()),
      options_(std::move(options)) {}

// A token passed in wins over the one in the environment, and a blank one falls through to it.
// Having neither is an error only when cookies_required is set; reads go on without a login.
std::optional<HubCookies> HubApi::get_cookies(const std::optional<std::string>& access_token,
                                              bool cookies_required) const {
  if (access_token && !ascii_trim(*access_token).empty()) return HubCookies{"m_session_id=" + ascii_trim(*access_token)};
  auto stored = ModelScopeConfig::get_cookies();
  if (!stored && cookies_required) throw sonara::ValueError("未登录 ModelScope：缺少访问令牌。");
  return stored;
}

std::string HubApi::get_endpoint_for_read(const std::string& repo_id) const {
  check_repo_id(repo_id);
  return endpoint_;
}

Json HubApi::api_get(const std::string& path, const sonara::HttpPairs& query, const std::optional<HubCookies>& cookies,
                     const std::optional<std::string>& endpoint) const {
  return api_call("GET", path, query, std::nullopt, cookies, endpoint, kFailPrefix, options_.api_timeout_ms);
}

// The parameter kFailPrefix hides the file's constant of that name, so errors raised in this body
// carry whichever prefix the caller chose. Callers get the reply's "Data" value, or an exception
// if the transport, the JSON or the hub itself reports failure.
Json HubApi::api_call(const std::string& method, const std::string& path, const sonara::HttpPairs& query,
                      const std::optional<std::string>& body, const std::optional<HubCookies>& cookies,
                      const std::optional<std::string>& endpoint, const char* kFailPrefix, int64_t timeout_ms) const {
  sonara::HttpRequest req;
  req.method = method;
  req.url = strip_trailing_slash(endpoint ? *endpoint : endpoint_) + path;
  req.query = query;
  req.headers = {{"user-agent", ModelScopeConfig::get_user_agent()}};
  if (body) {
    req.body = body;
    req.headers.emplace_back("content-type", "application/json");
  }
  if (cookies) req.cookie = cookies->header;
  req.proxy = options_.proxy;
  req.connect_timeout_ms = options_.connect_timeout_ms;
  req.timeout_ms = timeout_ms;
  req.max_body_bytes = options_.api_max_bytes;
  // The token travels as the session cookie: a hub that echoes it shows
  // nothing of it in any text.
  sonara::HttpResponse r;
  try {
    r = http_->send(req);
  } catch (const sonara::HttpError& e) {
    throw_hub_http_error(e, kFailPrefix, sonara::request_secrets(req));
  }
  Json d;
  try {
    // The parser gets the same byte limit as the HTTP body. A configured limit of zero or less
    // falls back to the JSON reader's own reply limit, because a negative number cast to size_t
    // would become huge.
    sonara::JsonLimits limits;
    limits.max_bytes = options_.api_max_bytes > 0 ? static_cast<size_t>(options_.api_max_bytes)
                                                  : sonara::JSON_MAX_REPLY_BYTES;
    d = sonara::parse_json(r.body, limits);
  } catch (const sonara::JsonLimitError&) {
    throw sonara::RuntimeError(std::string(kFailPrefix) + "ModelScope 返回的内容过大或嵌套过深，超出了可读取的上限。",
                               std::current_exception());
  } catch (const sonara::JsonDecodeError&) {
    throw sonara::RuntimeError(std::string(kFailPrefix) + "ModelScope 返回的不是 JSON。", std::current_exception());
  }
  if (!d.is_object()) throw sonara::RuntimeError(std::string(kFailPrefix) + "ModelScope 返回的不是 JSON 对象。");
  // A reply can arrive with HTTP status 200 and still report failure inside. An integer Code other
  // than 200 or a false Success is enough; fields that are absent or of another type are not
  // counted as failure.
  bool ok = true;
  if (auto it = d.find("Code"); it != d.end() && it->is_number_integer() && it->get<int64_t>() != 200) ok = false;
  if (auto it = d.find("Success"); it != d.end() && it->is_boolean() && !it->get<bool>()) ok = false;
  if (!ok) {
    std::string message;
    if (auto it = d.find("Message"); it != d.end() && it->is_string()) message = it->get<std::string>();
    // The hub's own words, hidden before they are cut, and cut to what a
    // message line can show.
    message = sonara::hide_secrets(std::move(message), sonara::request_secrets(req));
    if (message.size() > kHubMessageBytes) message = std::string(sonara::utf8_head(message, kHubMessageBytes)) + "…";
    throw sonara::RuntimeError(sonara::hide_secrets(
        std::string(kFailPrefix) + "ModelScope 返回错误: " + sonara::shown_text(message), sonara::request_secrets(req)));
  }
  // A missing "Data" becomes null instead of an error. Callers that read the result test for an
  // object first, so for them null means an empty listing or no known revisions.
  auto it = d.find("Data");
  return it == d.end() ? Json(nullptr) : *it;
}

namespace {

constexpr const char* kUploadFailPrefix = "上传失败: ";

// EVP_EncodeBlock writes four characters for each started group of three bytes, plus a terminating
// zero. For 4 bytes the buffer is 4 * 2 + 1 = 9 and the call returns 8, so the resize drops the
// zero.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A path inside the repository: "/"-separated components, none empty, "."
// or "..", so a commit can never address anything outside it.
void check_repo_path(const std::string& path) {
  bool ok = !path.empty() && path.size() <= 4096 && path.find('\\') == std::string::npos;
  size_t start = 0;
  // The loop also runs with start equal to the size, which is how a trailing slash is caught: for
  // "a/" the second pass starts at 2 and finds an empty part. With "<" that path would pass.
  while (ok && start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") ok = false;
    start = end + 1;
  }
  if (!ok) throw sonara::ValueError(std::string(kUploadFailPrefix) + "无效的仓库内路径: " + path);
}

// Writing needs a login, so get_cookies is asked to throw when there is none. An empty token still
// falls back to the one in the environment.
HubCookies write_cookies(const HubApi& api, const std::string& token) {
  auto cookies = api.get_cookies(token, true);
  if (!cookies) throw sonara::ValueError(std::string(kUploadFailPrefix) + "缺少访问令牌。");
  return *cookies;
}

}  // namespace

void HubApi::create_repo(const std::string& repo_id, const std::string& token, const std::string& visibility,
                         const std::string& license, bool exist_ok) const {
  check_repo_id(repo_id);
  HubCookies cookies = write_cookies(*this, token);
  // With exist_ok, a repository that is already there ends the call before visibility is looked
  // at, and its settings stay as they are. An error other than "not found" leaves through
  // repo_exists, so nothing is created on an uncertain answer.
  if (exist_ok && repo_exists(repo_id, token)) return;
  int vis = 0;
  if (visibility == "public") vis = 5;
  else if (visibility == "internal") vis = 3;
  else if (visibility == "private") vis = 1;
  else throw sonara::ValueError(std::string(kUploadFailPrefix) + "无效的可见性: " + visibility);
  size_t slash = repo_id.find('/');
  Json body{{"Path", repo_id.substr(0, slash)},
            {"Name", repo_id.substr(slash + 1)},
            {"ChineseName", repo_id.substr(slash + 1)},
            {"Visibility", vis},
            {"License", license}};
  api_call("POST", "/api/v1/models", {}, body.dump(), cookies, std::nullopt, kUploadFailPrefix,
           options_.api_timeout_ms);
}

void HubApi::upload_files(const std::string& repo_id, const std::vector<CommitFile>& files, const std::string& token,
                          const std::string& revision, const std::string& commit_message,
                          const std::string& commit_description) const {
  check_repo_id(repo_id);
  // The revision becomes part of the URL path, so it obeys the same rule as a file path:
  // "feature/x" passes, "../x" does not.
  check_repo_path(revision);
  HubCookies cookies = write_cookies(*this, token);
  Json actions = Json::array();
  // All files travel in one request, sent after each path has been checked and each file read. A
  // bad path or unreadable file at the end of the list therefore leaves the repository untouched.
  // The contents are all held in memory, a third larger as base64.
  for (const auto& f : files) {
    check_repo_path(f.path_in_repo);
    actions.push_back(Json{{"action", "create"},
                           {"path", f.path_in_repo},
                           {"encoding", "base64"},
                           {"content", base64(sonara::read_text_file(f.local_path, HUB_UPLOAD_MAX_FILE_BYTES))}});
  }
  Json body{{"commit_message", commit_message}, {"commit_description", commit_description}, {"actions", actions}};
  api_call("POST", "/api/v1/repos/models/" + repo_id + "/commit/" + revision, {}, body.dump(), cookies, std::nullopt,
           kUploadFailPrefix, options_.upload_timeout_ms);
}

std::vector<std::string> HubApi::delete_files(const std::string& repo_id, const std::vector<std::string>& paths,
                                              const std::string& token, const std::string& revision,
                                              const std::string& commit_message) const {
  check_repo_id(repo_id);
  check_repo_path(revision);
  HubCookies cookies = write_cookies(*this, token);
  // An empty list sends no request, but the id, revision and token have been checked by now, so
  // wrong arguments still throw.
  if (paths.empty()) return {};
  Json actions = Json::array();
  for (const auto& p : paths) {
    check_repo_path(p);
    actions.push_back(Json{{"action", "delete"}, {"path", p}});
  }
  Json body{{"commit_message", commit_message}, {"commit_description", ""}, {"actions", actions}};
  Json data = api_call("POST", "/api/v1/repos/models/" + repo_id + "/commit/" + revision, {}, body.dump(), cookies,
                       std::nullopt, kUploadFailPrefix, options_.api_timeout_ms);
  return _parse_deleted_files(data);
}

// No object, no field or a null field means the hub named no files, which is not an error. A field
// of the wrong type, too long a list or an entry that is not text throws. Sorting makes the result
// independent of the hub's order.
std::vector<std::string> _parse_deleted_files(const Json& data) {
  std::vector<std::string> out;
  if (!data.is_object()) return out;
  auto it = data.find("deleted_files");
  if (it == data.end() || it->is_null()) return out;
  if (!it->is_array() || it->size() > HUB_MAX_DELETED_FILES)
    throw sonara::RuntimeError(std::string(kUploadFailPrefix) + "ModelScope 返回的 deleted_files 无效。");
  for (const Json& p : *it) {
    if (!p.is_string()) throw sonara::RuntimeError(std::string(kUploadFailPrefix) + "ModelScope 返回的 deleted_files 无效。");
    out.push_back(p.get<std::string>());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool HubApi::repo_exists(const std::string& repo_id, const std::optional<std::string>& access_token,
                         const std::optional<std::string>& endpoint) const {
  check_repo_id(repo_id);
  try {
    api_get("/api/v1/models/" + repo_id, {}, get_cookies(access_token), endpoint);
    return true;
  } catch (const sonara::HttpError& e) {
    // Only a 404 status means the repository is absent. A refused login, a timeout or a server
    // error is thrown on, since create_repo would otherwise take it as leave to create.
    if (e.http_kind() == sonara::HttpErrorKind::kStatus && e.status() == 404) return false;
    throw;
  }
}

std::string HubApi::get_valid_revision(const std::string& repo_id, const std::optional<std::string>& revision,
                                       const std::optional<HubCookies>& cookies,
                                       const std::optional<std::string>& endpoint) const {
  check_repo_id(repo_id);
  Json data = api_get("/api/v1/models/" + repo_id + "/revisions", {}, cookies, endpoint);
  std::vector<std::string> branches;
  std::vector<std::string> tags;
  if (data.is_object()) {
    auto map = data.find("RevisionMap");
    if (map != data.end() && map->is_object()) {
      // One loop fills both lists through pointers, keeping the hub's order, which the choice of
      // the first tag below depends on. Malformed entries are skipped.
      for (const auto& [key, out] : {std::pair<const char*, std::vector<std::string>*>{"Branches", &branches},
                                     std::pair<const char*, std::vector<std::string>*>{"Tags", &tags}}) {
        auto list = map->find(key);
        if (list == map->end() || !list->is_array()) continue;
        for (const auto& item : *list) {
          if (item.is_object() && item.contains("Revision") && item["Revision"].is_string()) {
            out->push_back(item["Revision"].get<std::string>());
          }
        }
      }
    }
  }
  // A named revision must exist among the branches or tags. With branch "master" and tags "v2",
  // "v1", asking for "master" gives "master", asking for "v3" throws, and asking for nothing gives
  // "v2".
  if (revision && !revision->empty()) {
    for (const auto* list : {&branches, &tags}) {
      for (const auto& r : *list) {
        if (r == *revision) return r;
      }
    }
    throw sonara::FileNotFoundError(std::string(kFailPrefix) + "仓库 `" + repo_id + "` 没有版本 `" + *revision + "`。");
  }
  if (!tags.empty()) return tags.front();  // the hub lists tags newest first
  return HUB_DEFAULT_REVISION;
}

std::vector<Json> HubApi::get_model_files(const std::string& repo_id, const std::optional<std::string>& revision,
                                          bool recursive, const std::optional<HubCookies>& use_cookies,
                                          const std::optional<std::string>& endpoint) const {
  check_repo_id(repo_id);
  sonara::HttpPairs query;
  // An empty revision is left out of the query rather than sent as an empty value. Data without a
  // list of files yields an empty result, not an error.
  if (revision && !revision->empty()) query.emplace_back("Revision", *revision);
  query.emplace_back("Recursive", recursive ? "True" : "False");
  Json data = api_get("/api/v1/models/" + repo_id + "/repo/files", query, use_cookies, endpoint);
  std::vector<Json> files;
  if (!data.is_object()) return files;
  auto list = data.find("Files");
  if (list == data.end() || !list->is_array()) return files;
  for (const auto& f : *list) {
    if (!f.is_object()) continue;
    auto name = f.find("Name");
    if (name != f.end() && name->is_string() &&
        (name->get_ref<const std::string&>() == ".gitignore" || name->get_ref<const std::string&>() == ".gitattributes")) {
      continue;
    }
    files.push_back(f);
  }
  return files;
}

std::string get_file_download_url(const std::string& repo_id, const std::string& file_path,
                                  const std::string& revision, const std::string& endpoint) {
  check_repo_id(repo_id);
  return sonara::url_with_query(strip_trailing_slash(endpoint) + "/api/v1/models/" + repo_id + "/repo",
                                {{"Revision", revision}, {"FilePath", file_path}});
}

// download_file passes 0 as file_size when the listing has no size, so 0 may mean unknown as well
// as empty. Updates carry the bytes since the last update, not a total, and end is called only
// once the file is in place.
HubProgressCallback::HubProgressCallback(std::string filename_in, int64_t file_size_in)
    : filename(std::move(filename_in)), file_size(file_size_in) {}
HubProgressCallback::~HubProgressCallback() = default;
void HubProgressCallback::update(int64_t) {}
void HubProgressCallback::end() {}

ModelFileCache::ModelFileCache(fs::path root) : root_(std::move(root)) {}

fs::path ModelFileCache::local_path(const std::string& relpath) const {
  if (!is_contained_relpath(relpath, false)) {
    throw sonara::ValueError(std::string(kFailPrefix) + "远端文件路径越出目标目录: " + relpath);
  }
  // Joining an absolute path with "/" would discard root_ altogether; relative_path strips any
  // root first, so the result stays below root_.
  return root_ / fs::path(relpath).relative_path();
}

fs::path ModelFileCache::put_file(const std::string& relpath, const fs::path& temp_file) const {
  fs::path target = local_path(relpath);
  // A listing can ask for what the file system refuses ("a" then "a/b", a
  // name longer than the system allows): a failed download, not a raw error.
  return fs_as_download_failure([&] {
    fs::create_directories(target.parent_path());
    std::error_code ec;
    // The status is taken without following a link, so a link to a folder is not refused here; the
    // rename replaces the link itself. A target that does not exist is simply no directory.
    if (fs::is_directory(fs::symlink_status(target, ec))) {
      throw sonara::RuntimeError(std::string(kFailPrefix) + "目标位置已是目录: " + target.string());
    }
    // A rename replaces an existing file in one step, so readers see the old or the new content
    // and not a half-written file. It works only within one file system, which is why the
    // temporary folder is placed inside the destination folder.
    fs::rename(temp_file, target);
    return target;
  });
}

std::pair<fs::path, ModelFileCache> create_temporary_directory_and_cache(const fs::path& local_dir) {
  fs::path temp = local_dir / HUB_TEMPORARY_FOLDER_NAME;
  fs::create_directories(temp);
  return {temp, ModelFileCache(local_dir)};
}

fs::path download_file(const std::string& url, const Json& file_record, const fs::path& temporary_cache_dir,
                       const ModelFileCache& cache, const sonara::HttpPairs& headers,
                       const std::optional<HubCookies>& cookies,
                       const std::vector<HubProgressCallbackFactory>& progress_callbacks, const HubApi* api) {
  const std::string relpath = record_path(file_record);
  cache.local_path(relpath);  // refuses a path that leaves the folder, before any byte moves
  const std::optional<int64_t> size = record_size(file_record);
  const std::optional<std::string> sha = record_sha256(file_record);

  // The hub object supplies only the HTTP client, proxy and time limits here. The URL is already
  // complete, so its endpoint plays no part.
  HubApi fallback;
  const HubApi& hub = api ? *api : fallback;
  std::vector<std::unique_ptr<HubProgressCallback>> callbacks;
  for (const auto& make : progress_callbacks) {
    if (make) callbacks.push_back(make(relpath, size.value_or(0)));
  }

  fs_as_download_failure([&] { return fs::create_directories(temporary_cache_dir); });
  const fs::path temp_file = temporary_cache_dir / temp_name_for(relpath);
  sonara::HttpRequest req;
  req.url = url;
  req.headers = headers;
  if (cookies) req.cookie = cookies->header;
  req.proxy = hub.options().proxy;
  req.connect_timeout_ms = hub.options().connect_timeout_ms;
  req.timeout_ms = hub.options().download_timeout_ms;
  req.stall_timeout_ms = hub.options().download_stall_timeout_ms;
  req.stall_bytes_per_s = hub.options().download_stall_bytes_per_s;
  // Files may be served from a storage host of the hub's; what arrives is
  // checked against the listing's size (and digest, when listed), and the
  // login cookie stays with the hub's own host.
  req.redirects = sonara::HttpRedirects::kAnyOrigin;

  int64_t reported = 0;
  auto progress = [&](int64_t received, int64_t) {
    if (size && received > *size) {  // aborts the transfer: not a byte more than one piece past the listing
      throw sonara::RuntimeError(std::string(kFailPrefix) + "文件 `" + relpath + "` 大小不匹配: 期望 " +
                                 std::to_string(*size) + ", 实际超过 " + std::to_string(*size));
    }
    // The client reports running totals and the callbacks want steps: totals of 100, 250 and 400
    // become 100, 150 and 150.
    int64_t delta = received - reported;
    reported = received;
    for (auto& cb : callbacks) cb->update(delta);
  };
  try {
    hub.http().download(req, temp_file, progress);
  } catch (const sonara::HttpError& e) {
    throw_hub_http_error(e, kFailPrefix, sonara::request_secrets(req));
  }
  // From here on a failure of any kind deletes the temporary file. The cheap size check precedes
  // hashing, and both precede put_file, so a file that fails them does not replace one already in
  // place.
  try {
    std::error_code ec;
    const int64_t got = static_cast<int64_t>(fs::file_size(temp_file, ec));
    // On failure file_size returns its largest value, so the error code has to be looked at before
    // got means anything.
    if (ec) throw sonara::FileSystemError(std::string(kFailPrefix) + "无法读取下载文件: " + relpath);
    if (size && got != *size) {
      throw sonara::RuntimeError(std::string(kFailPrefix) + "文件 `" + relpath + "` 大小不匹配: 期望 " +
                                 std::to_string(*size) + ", 实际 " + std::to_string(got));
    }
    if (sha) {
      std::string digest = sonara::sha256_file_hex(temp_file);
      std::string want = *sha;
      // The listing may spell the digest in capitals, so "AB12" is compared as "ab12". The error
      // message still shows the listed spelling.
      for (char& c : want) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      }
      if (digest != want) {
        throw sonara::RuntimeError(std::string(kFailPrefix) + "文件 `" + relpath + "` SHA256 不匹配: 期望 " + *sha +
                                   ", 实际 " + digest);
      }
    }
    fs::path placed = cache.put_file(relpath, temp_file);
    for (auto& cb : callbacks) cb->end();
    return placed;
  } catch (...) {
    // Removal reports through an error code so that a failure to delete cannot replace the
    // exception being rethrown.
    std::error_code ec;
    fs::remove(temp_file, ec);
    throw;
  }
}

fs::path snapshot_download(const std::string& model_id, const fs::path& local_dir, const SnapshotOptions& options,
                           const HubApi* api) {
  HubApi fallback(options.endpoint);
  const HubApi& hub = api ? *api : fallback;
  const std::optional<HubCookies> cookies = hub.get_cookies(options.access_token);
  // An endpoint in the options overrides the one held by the given hub object, and is passed to
  // each request below so that the listing and the files come from the same place.
  const std::string endpoint = options.endpoint ? *options.endpoint : hub.get_endpoint_for_read(model_id);
  // The revision is settled once, and the listing, the file URLs and the final record all use it.
  // If none was asked for, a tag added during the download cannot mix two revisions.
  const std::string revision = hub.get_valid_revision(model_id, options.revision, cookies, endpoint);
  std::vector<Json> files = hub.get_model_files(model_id, revision, true, cookies, endpoint);

  std::vector<Json> wanted;
  for (const auto& f : files) {
    if (is_tree(f)) continue;
    const std::string path = record_path(f);
    bool ignored = false;
    for (const auto& pattern : options.ignore_patterns) {
      // With no flags, "*" also matches slashes and the pattern must cover the whole path: "*.bin"
      // ignores "sub/x.bin", while "x.bin" does not.
      if (::fnmatch(pattern.c_str(), path.c_str(), 0) == 0) ignored = true;
    }
    if (ignored) continue;
    ModelFileCache(local_dir).local_path(path);  // the whole listing is checked before anything is written
    wanted.push_back(f);
  }

  auto [temp_dir, cache] = fs_as_download_failure([&] { return create_temporary_directory_and_cache(local_dir); });
  // One identifier is made per snapshot and sent with each of its files; another snapshot in the
  // same process gets a new one.
  const sonara::HttpPairs headers = {{"user-agent", ModelScopeConfig::get_user_agent()},
                                     {"snapshot-identifier", random_hex(32)}};
  // Files are fetched one after another and the first failure ends the call. Files already placed
  // stay, but the records below are not written.
  for (const auto& f : wanted) {
    const std::string path = record_path(f);
    download_file(get_file_download_url(model_id, path, revision, endpoint), f, temp_dir, cache, headers, cookies,
                  options.progress_callbacks, &hub);
  }
  std::error_code ec;
  // Every wanted file has been renamed out of this folder by now, so a failure to remove it loses
  // nothing and is ignored.
  fs::remove_all(temp_dir, ec);

  Json listing = Json::array();
  for (const auto& f : wanted) listing.push_back(f);
  try {
    // The records come after the last file, so a download that broke off leaves no new ones.
    // ".msc" holds the records of the files fetched, without the ignored ones, and ".mv" holds the
    // resolved revision.
    sonara::write_text_atomic(local_dir / ".msc", sonara::dump_json(listing));
    sonara::write_text_atomic(local_dir / ".mv", revision);
  } catch (const sonara::FileSystemError& e) {
    const auto code = system_code_of(e);
    // A full or read-only disk is reported as such; other write failures become a download failure
    // that names the two record files.
    if (code && sonara::write_refused_by_disk(*code)) throw_disk_refusal(*code, std::current_exception());
    // A listed folder may hold either name.
    throw sonara::RuntimeError(std::string(kFailPrefix) + "无法在模型文件夹中写入下载记录 (.msc, .mv)",
                               std::current_exception());
  }
  return local_dir;
}

}  // namespace voxmill

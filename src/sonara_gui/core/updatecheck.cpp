/*
 * Compares dotted versions, fetches and validates the update manifest, keeps the ignored versions
 * on disk and turns a finished check into a CheckOutcome. A manifest passes from fetch_manifest
 * through parse_manifest_body to decide_check_result, which picks the running channel's entry,
 * reads its values with manifest_value_text and orders the versions with compare_versions. The
 * decision step touches neither network nor file itself; it learns about ignored versions through
 * the callback in CheckContext. IgnoreList keeps no copy in memory, so each question and each
 * change starts by reading its file again.
 */
#include "sonara_gui/core/updatecheck.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "common/textform.h"
#include "sonara_gui/utils/hostprobe.h"
#include "sonara_gui/utils/log.h"

namespace sonara::gui {

namespace fs = std::filesystem;

namespace {

// One version part as a number of any size: sign and digits without leading zeros.
struct Part {
  bool negative = false;
  std::string digits;  // "0" for zero, never negative zero
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Reduces a part to one canonical form: " -007 " becomes negative with digits "7", and "+0"
// becomes plain "0". `version` is the whole version text, passed along only for the error message.
Part parse_part(const std::string& text, const std::string& version) {
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  Part p;
  if (b < e && (text[b] == '+' || text[b] == '-')) {
    p.negative = text[b] == '-';
    ++b;
  }
  // Reached by a part of white space alone and by a lone sign.
  if (b == e) throw ValueError("版本号中含有无效的数字: '" + text + "' (" + version + ")");
  for (size_t i = b; i < e; ++i) {
    if (text[i] < '0' || text[i] > '9') throw ValueError("版本号中含有无效的数字: '" + text + "' (" + version + ")");
  }
  while (b + 1 < e && text[b] == '0') ++b;
  p.digits = text.substr(b, e - b);
  // compare_parts looks at the sign first, so a negative zero would otherwise sort below zero.
  if (p.digits == "0") p.negative = false;
  return p;
}

// Empty parts are dropped, so "1..2" gives {1, 2} and "." gives an empty list, which
// compare_versions pads to zero. A part holding only spaces is not empty here and makes parse_part
// throw.
std::vector<Part> parse_version(const std::string& version) {
  const std::string text = version.empty() ? "0" : version;
  std::vector<Part> parts;
  size_t start = 0;
  // After the last part, `start` becomes size + 1 and ends the loop. A trailing dot leaves `start`
  // equal to size, which costs one more pass with an empty part.
  while (start <= text.size()) {
    size_t dot = text.find('.', start);
    if (dot == std::string::npos) dot = text.size();
    if (dot > start) parts.push_back(parse_part(text.substr(start, dot - start), version));
    start = dot + 1;
  }
  return parts;
}

// Needs digits without leading zeros, as parse_part leaves them: then the longer text is the
// larger number ("10" over "9"), and texts of equal length sort as their numbers do. No conversion
// means no overflow, however long the part.
int compare_magnitude(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Between two negatives the larger magnitude is the smaller number: for -3 and -2 the magnitudes
// give 1, returned as -1.
int compare_parts(const Part& a, const Part& b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  int m = compare_magnitude(a.digits, b.digits);
  return a.negative ? -m : m;
}

std::string request_failed(const std::string& reason) { return "网络请求失败: " + reason; }

Json default_ignore_document() { return Json{{"ignored_versions", Json::object()}}; }

// The ignore list holds a few version numbers.
JsonLimits ignore_list_limits() {
  JsonLimits limits;
  limits.max_bytes = size_t{1} << 20;
  return limits;
}

}  // namespace

// The first differing part decides: "1.10" against "1.9.3" becomes {1, 10, 0} against {1, 9, 3}
// and gives 1 at the second part. "1.2" and "1.2.0" are equal through the padding.
int compare_versions(const std::string& current_version, const std::string& target_version) {
  std::vector<Part> a = parse_version(current_version);
  std::vector<Part> b = parse_version(target_version);
  const size_t n = std::max(a.size(), b.size());
  a.resize(n, Part{false, "0"});
  b.resize(n, Part{false, "0"});
  for (size_t i = 0; i < n; ++i) {
    int c = compare_parts(a[i], b[i]);
    if (c != 0) return c;
  }
  return 0;
}

std::string manifest_value_text(const Json& value) {
  // Strings go first because dump_json would put quotes around them. A version written as the
  // number 2 still comes out as "2".
  if (value.is_string()) return value.get<std::string>();
  if (is_empty(value)) return "";
  return dump_json(value, -1);
}

Json parse_manifest_body(const std::string& body, int64_t max_bytes) {
  if (!is_valid_utf8(body)) throw UpdateCheckError("更新清单不是有效的 UTF-8 文本");
  // A byte-order mark is not JSON; the parser would skip it silently.
  if (body.rfind("\xEF\xBB\xBF", 0) == 0) throw UpdateCheckError("更新清单格式无效");
  Json manifest;
  try {
    JsonLimits limits;
    // The lower bound of 1 keeps a negative cap from turning into a huge size_t.
    limits.max_bytes = static_cast<size_t>(std::max<int64_t>(max_bytes, 1));
    manifest = parse_json(body, limits);
  } catch (const JsonDecodeError&) {
    throw UpdateCheckError("更新清单格式无效");
  }
  // Texts such as [] or 3 parse without error, so the shape needs its own test.
  if (!manifest.is_object()) throw UpdateCheckError("更新清单格式无效");
  return manifest;
}

// ---- fetching -------------------------------------------------------------------

ManifestFetcher::ManifestFetcher(HttpClient& http, UpdateCheckOptions options,
                                 std::function<std::optional<std::string>()> proxy_url)
    : http_(http), options_(std::move(options)), proxy_url_(std::move(proxy_url)) {}

Json ManifestFetcher::fetch_manifest(const std::function<bool()>& cancelled) const {
  HttpRequest req;
  req.method = "GET";
  req.url = options_.manifest_url;
  req.headers = {{"User-Agent", "sonara-gui/" + options_.current_version}};
  // Asked on each fetch, not once at construction. It stands outside the try block, so its failure
  // does not get the network prefix.
  const std::optional<std::string> proxy = proxy_url_ ? proxy_url_() : std::nullopt;
  if (proxy && !proxy->empty()) req.proxy = *proxy;  // otherwise the environment's proxy settings
  req.connect_timeout_ms = options_.connect_timeout_ms;
  req.stall_timeout_ms = options_.stall_timeout_ms;
  req.stall_bytes_per_s = 1;  // any byte counts as data arriving
  // Ends a transfer that trickles in just fast enough to pass the stall test.
  req.timeout_ms = options_.total_timeout_ms;
  req.max_body_bytes = options_.max_body_bytes;
  req.ca_file = options_.ca_file;
  req.http1_only = true;  // a status line with its reason phrase
  req.redirects = HttpRedirects::kAnyOrigin;  // the manifest may live behind a redirect to its real address
  req.cancelled = cancelled;

  HttpResponse resp;
  try {
    resp = http_.send(req);
  } catch (const HttpError& e) {
    // A status failure thrown by the client gets the same wording as a status found in a returned
    // reply below, for instance "网络请求失败: HTTP 503" when there is no reason phrase.
    if (e.http_kind() == HttpErrorKind::kStatus) {
      throw UpdateCheckError(request_failed(e.reason().empty() ? "HTTP " + std::to_string(e.status()) : e.reason()),
                             std::current_exception());
    }
    // Before the request went out: the address, the connection, the proxy
    // tunnel or TLS failed. After it: the failure speaks for itself.
    std::string reason = http_failure_text(e);
    if (e.failure() == HttpFailure::kLocal || e.failure() == HttpFailure::kTooLarge) reason = e.detail();
    if (!e.request_sent()) throw UpdateCheckError(request_failed(reason), std::current_exception());
    throw UpdateCheckError(reason, std::current_exception());
  }
  if (resp.status < 200 || resp.status > 299) {
    throw UpdateCheckError(request_failed(resp.reason.empty() ? "HTTP " + std::to_string(resp.status) : resp.reason));
  }
  return parse_manifest_body(resp.body, options_.max_body_bytes);
}

// ---- the ignore list ---------------------------------------------------------------

IgnoreList::IgnoreList(fs::path path) : path_(std::move(path)) {}

Json IgnoreList::load() const {
  Json document;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    std::error_code ec;
    // A failed existence test also returns false, so it yields the default document without a log
    // line.
    if (!fs::exists(path_, ec)) return default_ignore_document();
    try {
      document = read_json_file(path_, ignore_list_limits());
    } catch (const std::exception& e) {
      logger().warning("加载更新配置失败，将使用默认配置: %s", std::string(e.what()));
      return default_ignore_document();
    }
  }
  if (!document.is_object()) return default_ignore_document();
  // Callers index "ignored_versions" without testing it, so it must be an object on return.
  if (!document.contains("ignored_versions") || !document["ignored_versions"].is_object()) {
    document["ignored_versions"] = Json::object();
  }
  return document;
}

void IgnoreList::save(const Json& document) const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  if (ec) throw FileSystemError("无法创建目录: " + path_.parent_path().string() + " (" + ec.message() + ")");
  write_json_atomic(path_, document, ignore_list_limits());
}

bool IgnoreList::is_ignored(const std::string& channel, const std::string& version) const {
  const Json document = load();
  const Json& ignored = document["ignored_versions"];
  // The document is const, so indexing needs the key to exist. An unset channel reads as "", which
  // equals only an empty version; decide_check_result asks after it has refused those.
  return manifest_value_text(ignored.contains(channel) ? ignored[channel] : Json()) == version;
}

// A channel holds one version: ignoring 1.5 after 1.4 makes 1.4 count as not ignored again.
void IgnoreList::ignore(const std::string& channel, const std::string& version) const {
  Json document = load();
  document["ignored_versions"][channel] = version;
  save(document);
}

// ---- a finished check -----------------------------------------------------------------

const char* action_source_text(const std::string& channel) {
  return channel == RELEASE_CHANNEL_WINDOWS_MSIX ? "前往商店" : "前往下载";
}

bool is_openable_update_url(const std::string& url) {
  std::string scheme;
  size_t colon = url.find(':');
  if (colon == std::string::npos) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return (scheme == "http" || scheme == "https") && url.compare(colon, 3, "://") == 0 && url.size() > colon + 3;
}

CheckOutcome decide_check_result(bool success, bool silent, const std::string& error_message, const Json& manifest,
                                 const CheckContext& context) {
  CheckOutcome out;
  if (!success) {
    // A silent failure returns the untouched outcome, so the record of an earlier check stays.
    if (silent) return out;
    out.report = CheckOutcome::Report::kFailed;
    out.message = error_message.empty() ? "检查更新失败" : error_message;
    out.translate = error_message.empty();
    return out;
  }
  const Json entry =
      manifest.is_object() && manifest.contains(context.channel) ? manifest[context.channel] : Json();
  // A missing channel arrives here as null, together with entries of a wrong type. The stored
  // record is cleared even on a silent check; only the message depends on `silent`.
  if (!entry.is_object()) {
    logger().info("当前渠道未配置更新信息: %s", context.channel);
    out.info_changed = true;
    out.info = Json::object();
    if (!silent) {
      out.report = CheckOutcome::Report::kFailed;
      out.message = "当前渠道暂未配置更新信息";
      out.translate = true;
    }
    return out;
  }
  const std::string version = manifest_value_text(entry.contains("version") ? entry["version"] : Json());
  const std::string url = manifest_value_text(entry.contains("url") ? entry["url"] : Json());
  if (version.empty() || url.empty()) {
    logger().warning("更新配置缺少 version 或 url: %s", context.channel);
    out.info_changed = true;
    out.info = Json::object();
    if (!silent) {
      out.report = CheckOutcome::Report::kFailed;
      out.message = "当前渠道更新信息不完整";
      out.translate = true;
    }
    return out;
  }
  const bool ignored = context.is_ignored ? context.is_ignored(version) : false;
  Json info = Json::object();
  info["channel"] = context.channel;
  info["channelText"] = context.channel_text;
  info["version"] = version;
  info["description"] = manifest_value_text(entry.contains("description") ? entry["description"] : Json());
  info["url"] = url;
  info["actionText"] = context.action_text;
  info["ignored"] = ignored;
  // Set before the versions are compared, so the record is replaced even when the version is not
  // newer or cannot be compared.
  out.info_changed = true;
  out.info = info;

  int order = 0;
  try {
    order = compare_versions(context.current_version, version);
  } catch (const ValueError&) {
    logger().warning("无法比较版本号: current=%s, version=%s", context.current_version, version);
    if (!silent) {
      out.report = CheckOutcome::Report::kFailed;
      // `translate` stays false because the text contains the version and is shown as it is.
      out.message = "无法比较版本号: " + version;
    }
    return out;
  }
  if (order >= 0) {
    if (!silent) out.report = CheckOutcome::Report::kNoUpdate;
    return out;
  }
  // Only a silent check respects the ignore list. An interactive one still reports the update,
  // with "ignored" set to true in the record.
  if (silent && ignored) {
    logger().info("更新已被忽略: channel=%s, version=%s", context.channel, version);
    return out;
  }
  out.report = CheckOutcome::Report::kUpdate;
  return out;
}

}  // namespace sonara::gui

#include "common/httpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/textform.h"

namespace sonara {

namespace fs = std::filesystem;

namespace {

// The file a download goes to could not be opened or written: errno `err`.
HttpError file_error(const fs::path& dest, int err) {
  const std::error_code code = err != 0 ? std::error_code(err, std::generic_category())
                                        : std::make_error_code(std::errc::io_error);
  HttpError e(HttpErrorKind::kOther, "cannot write download file: " + dest.string() + " (" + code.message() + ")");
  e.set_failure(HttpFailure::kFile);
  e.set_detail(file_failure_cause(code));
  return e;
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Whether a byte may stand inside a path segment as a word does (letters,
// digits, "-_~%" and every byte of a multi-byte UTF-8 character); '.' is
// handled apart, as it also ends a sentence.
bool segment_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '~' || c == '%' || c >= 0x80;
}

// Every occurrence of `what` in `text` replaced by "***", where `fits` agrees
// (begin and end of the occurrence).
template <typename Fits>
std::string replace_all(const std::string& text, const std::string& what, Fits&& fits) {
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    if (!fits(pos, pos + what.size())) {
      ++pos;
      continue;
    }
    out.append(text, copied, pos - copied);
    out += "***";
    pos += what.size();
    copied = pos;
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

constexpr size_t kKeyPart = 8;  // the shortest part of a key that is hidden

uint64_t gram_at(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

size_t gram_slot(uint64_t g) { return static_cast<size_t>((g * 0x9E3779B97F4A7C15ULL) >> 52); }

// Where runs of kKeyPart characters or more that are parts of `key` stand in
// `text`: what is left of a key that a cut (of a reply, of a log line) went
// through. In order, not overlapping. Linear in the text: each 8-byte window
// is looked up in the key's windows, with a bit filter in front.
std::vector<std::pair<size_t, size_t>> key_part_ranges(std::string_view text, std::string_view key) {
  std::vector<std::pair<size_t, size_t>> found;
  if (key.size() < kKeyPart || text.size() < kKeyPart) return found;
  std::vector<uint64_t> grams;
  std::bitset<4096> filter;
  for (size_t i = 0; i + kKeyPart <= key.size(); ++i) {
    grams.push_back(gram_at(key.data() + i));
    filter.set(gram_slot(grams.back()));
  }
  std::sort(grams.begin(), grams.end());
  size_t i = 0;
  while (i + kKeyPart <= text.size()) {
    const uint64_t g = gram_at(text.data() + i);
    if (!filter.test(gram_slot(g)) || !std::binary_search(grams.begin(), grams.end(), g)) {
      ++i;
      continue;
    }
    size_t len = kKeyPart;
    while (i + len < text.size() && key.find(text.substr(i, len + 1)) != std::string_view::npos) ++len;
    found.emplace_back(i, i + len);
    i += len;
  }
  return found;
}

// `text` with each of the ranges (in order, not overlapping) replaced by "***".
std::string replace_ranges(const std::string& text, const std::vector<std::pair<size_t, size_t>>& ranges) {
  if (ranges.empty()) return text;
  std::string out;
  size_t copied = 0;
  for (const auto& [begin, end] : ranges) {
    out.append(text, copied, begin - copied);
    out += "***";
    copied = end;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

// Every part of `key` in `text` replaced by "***" (key_part_ranges).
std::string hide_key_parts(const std::string& text, const std::string& key) {
  return replace_ranges(text, key_part_ranges(text, key));
}

// A text with the escapes a JSON string may hold decoded (\uXXXX in either
// case, surrogate pairs joined, and \" \\ \/ \b \f \n \r \t), and for
// each decoded byte where in the text it came from: a service that echoes a
// key inside a JSON reply may spell any of its characters so.
class JsonUnescaped {
 public:
  explicit JsonUnescaped(std::string_view text) {
    out_.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
      if (text[i] == '\\') {
        const size_t from = i;
        std::string bytes;
        if (escape_at(text, i, bytes)) {
          escapes_.push_back({out_.size(), from, static_cast<uint8_t>(bytes.size()), static_cast<uint8_t>(i - from)});
          out_ += bytes;
          continue;
        }
      }
      out_ += text[i++];
    }
  }

  bool decoded_any() const { return !escapes_.empty(); }
  const std::string& text() const { return out_; }

  // The range of the source text that the decoded range [begin, end) came
  // from, widened to whole escapes.
  std::pair<size_t, size_t> source_range(size_t begin, size_t end) const {
    return {source_of(begin, false), source_of(end - 1, true)};
  }

 private:
  struct Escape {
    size_t at;         // where its bytes start in the decoded text
    size_t from;       // where it starts in the source text
    uint8_t len;       // its bytes in the decoded text (1 to 4)
    uint8_t from_len;  // its length in the source text (2 to 12)
  };

  // Where the decoded byte at `pos` came from: the start of its escape, or
  // with `past` the end of it.
  size_t source_of(size_t pos, bool past) const {
    auto it = std::upper_bound(escapes_.begin(), escapes_.end(), pos,
                               [](size_t p, const Escape& e) { return p < e.at; });
    if (it == escapes_.begin()) return pos + (past ? 1 : 0);
    const Escape& e = *std::prev(it);
    if (pos < e.at + e.len) return past ? e.from + e.from_len : e.from;
    // A plain byte after the escape: as far past the escape's source end as
    // it stands past its decoded bytes.
    return e.from + e.from_len + (pos - e.at - e.len) + (past ? 1 : 0);
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The code unit of "\uXXXX" at `i`, or -1.
  static long unit_at(std::string_view text, size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    long unit = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
      const int h = hex_value(text[k]);
      if (h < 0) return -1;
      unit = unit * 16 + h;
    }
    return unit;
  }

  // Decodes the escape at `i` (a backslash) into `bytes` and moves `i` past
  // it; false, with `i` unchanged, where none stands (a lone surrogate, too).
  static bool escape_at(std::string_view text, size_t& i, std::string& bytes) {
    if (i + 1 >= text.size()) return false;
    static constexpr std::string_view kShort = "\"\\/bfnrt";
    static constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
    if (const size_t k = kShort.find(text[i + 1]); k != std::string_view::npos) {
      bytes = std::string(1, kMeant[k]);
      i += 2;
      return true;
    }
    const long unit = unit_at(text, i);
    if (unit < 0) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = unit_at(text, i + 6);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      append_utf8(bytes, static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
      i += 12;
      return true;
    }
    append_utf8(bytes, static_cast<char32_t>(unit));
    i += 6;
    return true;
  }

  std::string out_;
  std::vector<Escape> escapes_;
};

// How deep JSON strings in JSON strings are looked into: a reply that quotes
// another service's reply spells a key with its backslashes doubled.
constexpr int kEscapeDepth = 4;

// `text` with every key and value that it spells with JSON escapes
// (\u0073\u006b..., "\/", any mix with plain characters, escapes within
// escapes) replaced by "***", and every part of a key of kKeyPart
// characters or more so spelled: each whole escape that spells a character
// of one goes. A text without a backslash is left to the plain rules.
std::string hide_escaped_secrets(const std::string& text, const std::vector<const std::string*>& whole,
                                 const std::vector<std::string>& keys) {
  if (text.find('\\') == std::string::npos) return text;
  std::vector<std::pair<size_t, size_t>> hidden;  // in `text`
  std::vector<JsonUnescaped> levels;
  for (int depth = 0; depth < kEscapeDepth; ++depth) {
    JsonUnescaped level(levels.empty() ? std::string_view(text) : std::string_view(levels.back().text()));
    if (!level.decoded_any()) break;
    levels.push_back(std::move(level));
    const std::string& view = levels.back().text();
    auto keep = [&](size_t begin, size_t end) {
      std::pair<size_t, size_t> r{begin, end};
      for (auto it = levels.rbegin(); it != levels.rend(); ++it) r = it->source_range(r.first, r.second);
      hidden.push_back(r);
    };
    for (const std::string* s : whole) {
      for (size_t pos = view.find(*s); pos != std::string::npos; pos = view.find(*s, pos + s->size())) {
        keep(pos, pos + s->size());
      }
    }
    for (const auto& key : keys) {
      for (const auto& [begin, end] : key_part_ranges(view, key)) keep(begin, end);
    }
    if (view.find('\\') == std::string::npos) break;
  }
  if (hidden.empty()) return text;
  std::sort(hidden.begin(), hidden.end());
  std::vector<std::pair<size_t, size_t>> merged;
  for (const auto& r : hidden) {
    if (!merged.empty() && r.first < merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  return replace_ranges(text, merged);
}

bool is_param_char(char c) { return c != '&' && c != ' ' && c != '"' && c != '\'' && c != '\n' && c != '#' && c != ')'; }

// "key=VALUE" after '?' or '&' (also api_key=, token=...): VALUE -> ***.
std::string hide_url_params(std::string text) {
  static const char* names[] = {"key=", "api_key=", "apikey=", "token=", "access_token="};
  for (const char* name : names) {
    const std::string n(name);
    size_t pos = 0;
    while ((pos = text.find(n, pos)) != std::string::npos) {
      const bool starts_param = pos > 0 && (text[pos - 1] == '?' || text[pos - 1] == '&');
      size_t v = pos + n.size();
      if (!starts_param) {
        pos = v;
        continue;
      }
      size_t end = v;
      while (end < text.size() && is_param_char(text[end])) ++end;
      if (end > v) text.replace(v, end - v, "***");
      pos = v + 3;
    }
  }
  return text;
}

bool names_a_secret(const std::string& name) {
  const std::string n = ascii_lower(name);
  for (const char* word : {"key", "token", "secret", "password", "signature"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

SecretTexts request_secrets(const HttpRequest& req) {
  // Only what is a secret: an ordinary value ("master", "True", a user agent)
  // hidden wherever it stands would mangle the texts that quote it.
  SecretTexts s;
  s.keys = req.secrets;
  auto add_cookie = [&s](const std::string& cookie) {
    s.values.push_back(cookie);
    size_t start = 0;
    while (start < cookie.size()) {
      size_t end = cookie.find(';', start);
      if (end == std::string::npos) end = cookie.size();
      const std::string pair = cookie.substr(start, end - start);
      const size_t eq = pair.find('=');
      if (eq != std::string::npos) s.keys.push_back(ascii_trim(pair.substr(eq + 1)));
      start = end + 1;
    }
  };
  for (const auto& [k, v] : req.headers) {
    const std::string name = ascii_lower(k);
    if (name == "authorization" || name == "proxy-authorization") {
      s.values.push_back(v);
      const size_t space = v.find(' ');
      s.keys.push_back(ascii_trim(space == std::string::npos ? v : v.substr(space + 1)));
    } else if (name == "cookie") {
      add_cookie(v);
    } else if (names_a_secret(name)) {
      s.keys.push_back(v);
    }
  }
  for (const auto& [k, v] : req.query) {
    if (!names_a_secret(k)) continue;
    s.keys.push_back(v);
    s.keys.push_back(url_encode(v));
  }
  if (req.cookie) add_cookie(*req.cookie);
  if (req.body) s.values.push_back(*req.body);
  return s;
}

namespace {

// The URL without its query and user info, for messages.
std::string url_for_message(const std::string& url) {
  std::string u = url.substr(0, url.find_first_of("?#"));
  size_t scheme = u.find("://");
  size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t at = u.find('@', host_start);
  size_t slash = u.find('/', host_start);
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) u.erase(host_start, at + 1 - host_start);
  return u;
}

struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::string port;    // the scheme's default filled in
  bool operator==(const Origin&) const = default;
  std::string text() const { return scheme + "://" + host + ":" + port; }
};

// The origin of a URL; none when libcurl cannot parse it.
std::optional<Origin> url_origin(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &value, flags) == CURLUE_OK && value) out = value;
    curl_free(value);
    return out;
  };
  Origin o{ascii_lower(part(CURLUPART_SCHEME, 0)), ascii_lower(part(CURLUPART_HOST, 0)),
           part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if (o.scheme.empty() || o.host.empty()) return std::nullopt;
  return o;
}

struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  // Download mode.
  std::ofstream* file = nullptr;
  fs::path dest;
  const HttpProgress* progress = nullptr;
  int64_t received = 0;
  int64_t body_bytes = 0;  // every body byte delivered, kept or not
  bool status_checked = false;
  bool error_status = false;
  std::string error_body;
  std::exception_ptr error;  // raised inside a callback
  CURL* handle = nullptr;
  std::string url;  // the request's URL, query included
  long header_status = 0;  // the status line of the response whose headers arrive
  std::optional<SecretTexts> hidden;  // of the request, gathered when an error text needs them

  // What the request's error texts hide; gathered on first use, as the body
  // (an upload may be large) is among them.
  const SecretTexts& secrets() {
    if (!hidden) hidden = request_secrets(*request);
    return *hidden;
  }
};

// The failure of a redirect bound for another origin (`target`, none when it
// cannot be read).
HttpError redirect_refused(Transfer& t, const std::optional<Origin>& target) {
  const std::string shown = target ? target->text() : std::string("?");
  HttpError e(HttpErrorKind::kOther, hide_secrets("network error: redirect to another origin refused: " +
                                                      url_for_message(t.request->url) + " -> " + shown,
                                                  t.secrets()));
  e.set_failure(HttpFailure::kRedirect);
  e.set_detail(hide_secrets("redirect to another origin refused (" + shown + ")", t.secrets()));
  return e;
}

// The URL a Location header of the response to `base` names; "" when it
// cannot be read.
std::string redirect_target(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return "";
  }
  char* full = nullptr;
  std::string out;
  if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) == CURLUE_OK && full) out = full;
  curl_free(full);
  return out;
}

size_t on_header(char* data, size_t size, size_t nitems, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nitems;
  try {
    std::string line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
      t->response.headers.clear();  // a new response (redirect, 100-continue)
      // "HTTP/1.1 404 Not Found\r\n": the text after the code.
      std::string reason;
      size_t sp = line.find(' ');
      if (sp != std::string::npos) sp = line.find(' ', sp + 1);
      if (sp != std::string::npos) reason = line.substr(sp + 1);
      while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' || reason.back() == ' ')) {
        reason.pop_back();
      }
      t->response.reason = std::move(reason);
      t->header_status = 0;
      if (size_t at = line.find(' '); at != std::string::npos) t->header_status = std::atol(line.c_str() + at + 1);
      return n;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) return n;
    std::string name = ascii_lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    // A redirect bound for another origin ends the transfer as soon as its
    // Location is read: libcurl would otherwise look the host up and connect
    // to it before on_prereq refuses the request, so a hostile service could
    // send the client knocking at any address (or hold it for the connect
    // time-out at one that never answers).
    if (name == "location" && t->request->redirects == HttpRedirects::kSameOrigin && t->header_status >= 300 &&
        t->header_status < 400 && t->header_status != 304) {
      char* effective = nullptr;
      curl_easy_getinfo(t->handle, CURLINFO_EFFECTIVE_URL, &effective);
      const std::string target = redirect_target(effective ? effective : t->url, value);
      if (!target.empty() && !redirect_stays_with_origin(t->url, target)) throw redirect_refused(*t, url_origin(target));
    }
    t->response.headers.emplace_back(std::move(name), std::move(value));
    return n;
  } catch (...) {
    t->error = std::current_exception();
    return 0;
  }
}

size_t on_body(char* data, size_t size, size_t nmemb, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  try {
    t->body_bytes += static_cast<int64_t>(n);
    const int64_t limit =
        t->request->max_body_bytes > 0 ? t->request->max_body_bytes : (t->file ? 0 : HTTP_MAX_REPLY_BYTES);
    if (limit > 0 && t->body_bytes > limit) {
      HttpError e(HttpErrorKind::kOther, "network error: response body larger than " + std::to_string(limit) +
                                             " bytes: " + url_for_message(t->request->url));
      e.set_failure(HttpFailure::kTooLarge);
      e.set_detail("response body larger than " + std::to_string(limit) + " bytes");
      throw e;
    }
    if (!t->file) {
      t->response.body.append(data, n);
      return n;
    }
    if (!t->status_checked) {
      long code = 0;
      curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
      t->error_status = code >= 400;
      t->status_checked = true;
    }
    if (t->error_status) {
      if (t->error_body.size() < 65536) t->error_body.append(data, std::min<size_t>(n, 65536 - t->error_body.size()));
      return n;
    }
    t->file->write(data, static_cast<std::streamsize>(n));
    if (!*t->file) throw file_error(t->dest, errno);
    t->received += static_cast<int64_t>(n);
    if (t->progress && *t->progress) {
      curl_off_t total = -1;
      curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
      (*t->progress)(t->received, total >= 0 ? static_cast<int64_t>(total) : -1);
    }
    return n;
  } catch (...) {
    t->error = std::current_exception();
    return 0;  // aborts the transfer
  }
}

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Whether libcurl takes a proxy from the environment for this URL (NO_PROXY
// aside): http_proxy for http, HTTPS_PROXY for https, ALL_PROXY for both.
bool environment_proxy_for(const std::string& url) {
  const bool https = ascii_lower(url.substr(0, 8)) == "https://";
  if (https ? (env_set("https_proxy") || env_set("HTTPS_PROXY")) : env_set("http_proxy")) return true;
  return env_set("all_proxy") || env_set("ALL_PROXY");
}

bool is_tls_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

// The cause of a transfer that ended with `rc` (not CURLE_OK). `via_proxy`:
// a proxy stood between us and the server; `sent`: the request had gone out;
// `connect_code`: the proxy's answer to CONNECT (0 when none came).
HttpFailure classify(CURLcode rc, bool via_proxy, bool sent, long connect_code) {
  if (rc == CURLE_OPERATION_TIMEDOUT) return HttpFailure::kTimeout;
  if (rc == CURLE_COULDNT_RESOLVE_PROXY) return HttpFailure::kResolveProxy;
  if (rc == CURLE_COULDNT_RESOLVE_HOST) return HttpFailure::kResolveHost;
  // libcurl 7.88 ends a refused CONNECT with CURLE_RECV_ERROR ("CONNECT tunnel
  // failed, response 403"); SOCKS handshakes end with CURLE_PROXY.
  if (rc == CURLE_PROXY || (connect_code != 0 && (connect_code < 200 || connect_code > 299))) {
    return HttpFailure::kProxy;
  }
  if (rc == CURLE_COULDNT_CONNECT) return via_proxy ? HttpFailure::kProxy : HttpFailure::kConnect;
  if (is_tls_failure(rc)) return HttpFailure::kTls;
  const bool broken = rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR || rc == CURLE_GOT_NOTHING ||
                      rc == CURLE_PARTIAL_FILE || rc == CURLE_HTTP2 || rc == CURLE_HTTP2_STREAM ||
                      rc == CURLE_WEIRD_SERVER_REPLY;
  // A proxy that drops the connection before the tunnel is up.
  if (broken) return via_proxy && !sent ? HttpFailure::kProxy : HttpFailure::kBrokenReply;
  return HttpFailure::kLocal;
}

int on_xferinfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* t = static_cast<Transfer*>(user);
  try {
    if (t->request->cancelled && t->request->cancelled()) {
      HttpError e(HttpErrorKind::kOther, "network request cancelled: " + url_for_message(t->request->url));
      e.set_detail("request cancelled");
      throw e;
    }
  } catch (...) {
    t->error = std::current_exception();
    return 1;  // aborts the transfer
  }
  return 0;
}

// Runs before every request goes out, redirected ones included: with
// same-origin redirects, one bound for another origin ends the transfer here,
// before a byte of it is sent.
int on_prereq(void* user, char*, char*, int, int) noexcept {
  auto* t = static_cast<Transfer*>(user);
  try {
    char* effective = nullptr;
    curl_easy_getinfo(t->handle, CURLINFO_EFFECTIVE_URL, &effective);
    const std::string target_url = effective ? effective : "";
    const std::optional<Origin> target = url_origin(target_url);
    // A URL that only libcurl's own reading takes goes out as it was asked for.
    if (target_url == t->url || (!target && !url_origin(t->url))) return CURL_PREREQFUNC_OK;
    if (redirect_stays_with_origin(t->url, target_url)) return CURL_PREREQFUNC_OK;
    throw redirect_refused(*t, target);
  } catch (...) {
    t->error = std::current_exception();
  }
  return CURL_PREREQFUNC_ABORT;
}

HttpResponse perform(const HttpRequest& req, Transfer& t) {
  global_init_once();
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) throw HttpError(HttpErrorKind::kOther, "network error: cannot create an HTTP handle");
  t.request = &req;
  t.handle = h.get();
  const std::string full_url = url_with_query(req.url, req.query);
  t.url = full_url;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h.get(), CURLOPT_URL, full_url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, req.redirects == HttpRedirects::kNone ? 0L : 1L);
  if (req.redirects == HttpRedirects::kSameOrigin) {
    curl_easy_setopt(h.get(), CURLOPT_PREREQFUNCTION, &on_prereq);
    curl_easy_setopt(h.get(), CURLOPT_PREREQDATA, &t);
    // libcurl keeps an Authorization or Cookie header from a redirect that
    // changes the scheme or port, the HTTPS upgrade too; every redirect
    // that gets this far stays with the origin (on_prereq ends the others
    // before they are sent), so the login goes along.
    curl_easy_setopt(h.get(), CURLOPT_UNRESTRICTED_AUTH, 1L);
  }
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (req.ca_file) curl_easy_setopt(h.get(), CURLOPT_CAINFO, req.ca_file->c_str());
  if (req.http1_only) curl_easy_setopt(h.get(), CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(req.connect_timeout_ms, 1)));
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(req.timeout_ms, 1)));
  if (req.stall_timeout_ms > 0) {
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(std::max<int64_t>(req.stall_bytes_per_s, 1)));
    curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<int64_t>(req.stall_timeout_ms / 1000, 1)));
  }
  // Replies in memory may come compressed (whatever the build supports; the
  // body limit counts decoded bytes). Files are taken as served.
  if (!t.file) curl_easy_setopt(h.get(), CURLOPT_ACCEPT_ENCODING, "");
  bool via_proxy = false;
  if (is_loopback_url(req.url)) {
    // This machine is never reached through a proxy.
    curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
  } else if (req.proxy) {
    curl_easy_setopt(h.get(), CURLOPT_PROXY, req.proxy->c_str());
    // A proxy the caller names is used for every host, whatever NO_PROXY says.
    if (!req.proxy->empty()) curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "");
    via_proxy = !req.proxy->empty();
  } else {
    via_proxy = environment_proxy_for(req.url);
  }

  const std::string method = req.method.empty() ? std::string("GET") : req.method;
  if (method == "GET") {
    curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h.get(), CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    if (req.body || method == "POST") {
      const std::string& body = req.body ? *req.body : std::string();
      curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h.get(), CURLOPT_COPYPOSTFIELDS, body.c_str());
      if (method != "POST") curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  HttpPairs lines = req.headers;
  // As a header, not CURLOPT_COOKIE: libcurl drops custom Cookie headers on a
  // redirect to another host, so a login never travels to a download mirror.
  if (req.cookie) lines.emplace_back("Cookie", *req.cookie);
  for (const auto& [k, v] : lines) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw HttpError(HttpErrorKind::kOther, "network error: out of memory");
    headers.release();
    headers.reset(next);
  }
  if (headers) curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
  if (req.cancelled) {
    curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, &on_xferinfo);
    curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
  }

  CURLcode rc = curl_easy_perform(h.get());
  // Past the connection, the proxy tunnel and TLS, the request goes out.
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(h.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  const bool sent = pretransfer > 0;
  if (t.error) {
    try {
      std::rethrow_exception(t.error);
    } catch (HttpError& e) {
      e.set_request_sent(sent);
      throw;
    }
  }
  const std::string where = url_for_message(req.url);
  if (rc != CURLE_OK) {
    long connect_code = 0;
    curl_easy_getinfo(h.get(), CURLINFO_HTTP_CONNECTCODE, &connect_code);
    const HttpFailure failure = classify(rc, via_proxy, sent, connect_code);
    const std::string full =
        hide_secrets(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)), t.secrets());
    // libcurl's text names hosts and ports; the detail names the failure only.
    std::string detail = curl_easy_strerror(rc);
    if (connect_code != 0) detail += " (the proxy answered CONNECT with " + std::to_string(connect_code) + ")";
    const bool timeout = failure == HttpFailure::kTimeout;
    const std::string lead = timeout ? "network timeout: "
                             : failure == HttpFailure::kProxy || failure == HttpFailure::kResolveProxy
                                 ? "network connection error (proxy): "
                                 : "network connection error: ";
    HttpError e(timeout ? HttpErrorKind::kTimeout : HttpErrorKind::kOther,
                hide_secrets(lead + where, t.secrets()) + " (" + full + ")");
    e.set_failure(failure);
    e.set_detail(detail);
    e.set_request_sent(sent);
    throw e;
  }
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &t.response.status);
  if (t.response.status >= 400) {
    // Hidden before the cut, so that the cut never leaves a piece of a key
    // too short to be recognised.
    const std::string body = hide_secrets(t.file ? t.error_body : t.response.body, t.secrets());
    std::string text = "HTTP " + std::to_string(t.response.status) + " from " + where;
    if (t.response.status == 401 || t.response.status == 403) text += " (auth failed: not authorised)";
    const std::string snippet(utf8_head(body, 200));
    if (!snippet.empty()) text += ": " + snippet;
    HttpError e(HttpErrorKind::kStatus, hide_secrets(text, t.secrets()), t.response.status, body);
    std::string detail = "HTTP " + std::to_string(t.response.status);
    if (!snippet.empty()) detail += ": " + snippet;
    e.set_detail(hide_secrets(detail, t.secrets()));
    e.set_reason(hide_secrets(t.response.reason, t.secrets()));
    e.set_request_sent(true);
    throw e;
  }
  return std::move(t.response);
}

}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  const std::string want = ascii_lower(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return std::nullopt;
}

HttpError::HttpError(HttpErrorKind kind, const std::string& message, long status, std::string body,
                     std::exception_ptr cause)
    : RuntimeError(message, std::move(cause)),
      http_kind_(kind),
      failure_(kind == HttpErrorKind::kStatus    ? HttpFailure::kStatus
               : kind == HttpErrorKind::kTimeout ? HttpFailure::kTimeout
                                                 : HttpFailure::kLocal),
      message_(message),
      status_(status),
      body_(std::move(body)) {}

HttpError HttpError::hidden(const SecretTexts& secrets) const {
  HttpError out(http_kind_, hide_secrets(message_, secrets), status_, hide_secrets(body_, secrets), cause());
  out.failure_ = failure_;
  out.detail_ = hide_secrets(detail_, secrets);
  out.reason_ = hide_secrets(reason_, secrets);
  out.request_sent_ = request_sent_;
  return out;
}

std::string hide_secrets(std::string text, const SecretTexts& secrets) {
  if (text.empty()) return text;
  // Whole keys and values first, longest first, so that a value holding a
  // key ("Bearer <key>") goes as one.
  std::vector<const std::string*> whole;
  for (const auto* list : {&secrets.keys, &secrets.values}) {
    for (const auto& s : *list) {
      if (s.size() >= 4) whole.push_back(&s);
    }
  }
  std::stable_sort(whole.begin(), whole.end(), [](const auto* a, const auto* b) { return a->size() > b->size(); });
  text = hide_escaped_secrets(text, whole, secrets.keys);
  for (const std::string* s : whole) text = replace_all(text, *s, [](size_t, size_t) { return true; });
  for (const auto& key : secrets.keys) text = hide_key_parts(text, key);
  text = hide_url_params(std::move(text));
  std::vector<const std::string*> places;
  for (const auto& p : secrets.places) {
    if (p.size() >= 2) places.push_back(&p);
  }
  std::stable_sort(places.begin(), places.end(), [](const auto* a, const auto* b) { return a->size() > b->size(); });
  for (const std::string* p : places) {
    const bool rooted = p->front() == '/';
    text = replace_all(text, *p, [&](size_t begin, size_t end) {
      if (!rooted && begin > 0) {
        const auto before = static_cast<unsigned char>(text[begin - 1]);
        if (segment_char(before) || before == '.') return false;
      }
      while (end < text.size() && text[end] == '.') ++end;  // a full stop, or the dots of "/v1..."
      return end == text.size() || !segment_char(static_cast<unsigned char>(text[end]));
    });
  }
  return text;
}

bool redirect_stays_with_origin(const std::string& from, const std::string& to) {
  const std::optional<Origin> a = url_origin(from);
  const std::optional<Origin> b = url_origin(to);
  if (!a || !b) return false;
  if (*a == *b) return true;
  if (a->host != b->host || a->scheme != "http" || b->scheme != "https") return false;
  return a->port == b->port || (a->port == "80" && b->port == "443");
}

bool is_loopback_url(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  host = ascii_lower(host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost") return true;
  if (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::optional<HttpError> find_http_error(const std::exception_ptr& error) {
  std::optional<HttpError> found;
  std::exception_ptr at = error;
  for (int depth = 0; at && depth < 16; ++depth) {
    try {
      std::rethrow_exception(at);
    } catch (const HttpError& e) {
      found = e;
      at = e.cause();
    } catch (const Error& e) {
      at = e.cause();
    } catch (...) {
      at = nullptr;
    }
  }
  return found;
}

std::string http_failure_text(const HttpError& error) {
  switch (error.failure()) {
    case HttpFailure::kStatus: {
      const long s = error.status();
      const std::string code = " (HTTP " + std::to_string(s) + ")";
      if (s == 401 || s == 403) return "服务器拒绝了访问，请检查密钥或登录信息" + code;
      if (s == 404) return "服务器上没有请求的内容" + code;
      if (s == 407) return "代理服务器要求认证，请检查代理设置" + code;
      if (s == 408 || s == 504) return "服务器响应超时，请稍后重试" + code;
      if (s == 429) return "请求过于频繁，请稍后重试" + code;
      if (s >= 500) return "服务器出错，请稍后重试" + code;
      return "服务器拒绝了请求" + code;
    }
    case HttpFailure::kTimeout: return "网络连接超时，请检查网络后重试";
    case HttpFailure::kResolveHost: return "无法解析服务器地址，请检查网络连接";
    case HttpFailure::kResolveProxy: return "无法解析代理服务器地址，请检查代理设置";
    case HttpFailure::kProxy: return "代理服务器连接失败，请检查代理设置";
    case HttpFailure::kConnect: return "无法连接到服务器，请检查网络连接";
    case HttpFailure::kTls: return "安全连接失败（证书无效或 TLS 握手失败）";
    case HttpFailure::kBrokenReply: return "网络连接中断，请重试";
    case HttpFailure::kTooLarge: return "服务器的回复超出大小限制";
    case HttpFailure::kRedirect: return "服务器把请求转到了另一个网站，已拒绝，请检查服务地址";
    case HttpFailure::kFile: return download_write_failure_text(error.detail());
    case HttpFailure::kLocal: break;
  }
  return "网络请求无法完成: " + error.detail();
}

std::string url_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string url_with_query(const std::string& url, const HttpPairs& query) {
  if (query.empty()) return url;
  std::string out = url;
  out.push_back(url.find('?') == std::string::npos ? '?' : '&');
  bool first = true;
  for (const auto& [k, v] : query) {
    if (!first) out.push_back('&');
    first = false;
    out += url_encode(k) + "=" + url_encode(v);
  }
  return out;
}

CurlHttpClient::CurlHttpClient() { global_init_once(); }

HttpResponse CurlHttpClient::send(const HttpRequest& request) {
  Transfer t;
  return perform(request, t);
}

HttpResponse CurlHttpClient::download(const HttpRequest& request, const fs::path& dest, const HttpProgress& progress) {
  std::ofstream file(dest, std::ios::binary | std::ios::trunc);
  if (!file) throw file_error(dest, errno);
  Transfer t;
  t.file = &file;
  t.dest = dest;
  t.progress = &progress;
  try {
    HttpResponse r = perform(request, t);
    file.flush();
    if (!file) throw file_error(dest, errno);
    file.close();
    return r;
  } catch (...) {
    file.close();
    std::error_code ec;
    fs::remove(dest, ec);
    throw;
  }
}

}  // namespace sonara

#include "common/httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "common/textform.h"

namespace sonara {

namespace fs = std::filesystem;

namespace {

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

// Replaces every secret the request carries (header values, the cookie, query
// values, the body) by "***" in a text meant for an error message.
std::string scrub(std::string text, const HttpRequest& req) {
  std::vector<std::string> secrets;
  for (const auto& [k, v] : req.headers) secrets.push_back(v);
  for (const auto& [k, v] : req.query) {
    secrets.push_back(v);
    secrets.push_back(url_encode(v));
  }
  if (req.cookie) secrets.push_back(*req.cookie);
  if (req.body) secrets.push_back(*req.body);
  for (const auto& s : secrets) {
    if (s.size() < 4) continue;  // too short to be a key; replacing would mangle text
    size_t pos = 0;
    while ((pos = text.find(s, pos)) != std::string::npos) {
      text.replace(pos, s.size(), "***");
      pos += 3;
    }
  }
  return text;
}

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

struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  // Download mode.
  std::ofstream* file = nullptr;
  const HttpProgress* progress = nullptr;
  int64_t received = 0;
  int64_t body_bytes = 0;  // every body byte delivered, kept or not
  bool status_checked = false;
  bool error_status = false;
  std::string error_body;
  std::exception_ptr error;  // raised inside a callback
  CURL* handle = nullptr;
};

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
      return n;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) return n;
    std::string name = ascii_lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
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
      throw HttpError(HttpErrorKind::kOther, "network error: response body larger than " + std::to_string(limit) +
                                                 " bytes: " + url_for_message(t->request->url));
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
    if (!*t->file) return 0;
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

HttpResponse perform(const HttpRequest& req, Transfer& t) {
  global_init_once();
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) throw HttpError(HttpErrorKind::kOther, "network error: cannot create an HTTP handle");
  t.request = &req;
  t.handle = h.get();
  const std::string full_url = url_with_query(req.url, req.query);
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h.get(), CURLOPT_URL, full_url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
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
  if (req.proxy) {
    curl_easy_setopt(h.get(), CURLOPT_PROXY, req.proxy->c_str());
    // A proxy the caller names is used for every host, whatever NO_PROXY says.
    if (!req.proxy->empty()) curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "");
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
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    HttpError e(HttpErrorKind::kTimeout, scrub("network timeout: " + where + " (" +
                                                   (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)) + ")",
                                               req));
    e.set_request_sent(sent);
    throw e;
  }
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    HttpError e(HttpErrorKind::kOther, scrub("network connection error: " + where + " (" + detail + ")", req));
    e.set_request_sent(sent);
    throw e;
  }
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &t.response.status);
  if (t.response.status >= 400) {
    std::string body = t.file ? t.error_body : t.response.body;
    std::string text = "HTTP " + std::to_string(t.response.status) + " from " + where;
    if (t.response.status == 401 || t.response.status == 403) text += " (auth failed: not authorised)";
    std::string snippet = body.substr(0, 200);
    if (!snippet.empty()) text += ": " + snippet;
    HttpError e(HttpErrorKind::kStatus, scrub(text, req), t.response.status, scrub(body, req));
    e.set_reason(t.response.reason);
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
    : RuntimeError(message, std::move(cause)), http_kind_(kind), status_(status), body_(std::move(body)) {}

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
  if (!file) throw HttpError(HttpErrorKind::kOther, "cannot write download file: " + dest.string());
  Transfer t;
  t.file = &file;
  t.progress = &progress;
  try {
    HttpResponse r = perform(request, t);
    file.flush();
    if (!file) throw HttpError(HttpErrorKind::kOther, "cannot write download file: " + dest.string());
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

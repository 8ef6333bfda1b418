// The one HTTP client of the system, over libcurl: GET/POST (and any other
// method), query parameters in the given order, headers, an optional cookie,
// a proxy URL, connect and total time-outs, and streaming download to a file
// with progress.
//
//   sonara::CurlHttpClient http;
//   sonara::HttpRequest req;
//   req.url = endpoint + "/api/v1/models/owner/name/repo/files";
//   req.query = {{"Revision", "master"}, {"Recursive", "True"}};
//   sonara::HttpResponse r = http.send(req);   // throws sonara::HttpError
//
// Only http:// and https:// URLs are fetched, redirects included. Redirects
// are followed within the request's origin (scheme, host and port) unless the
// request allows more or less (HttpRedirects): a redirect to another origin
// fails with HttpFailure::kRedirect as soon as its Location is read, before
// that host is looked up or connected to, so a service's reply never comes
// from a host the caller did not name. The one
// move allowed out of the origin is the upgrade of plain HTTP to HTTPS on the
// same host (see redirect_stays_with_origin), how many servers send every
// http:// request on; the request's login goes along.
//
// Errors are HttpError (a RuntimeError) of three kinds: a time-out (its text
// contains "timeout"), an HTTP status of 400 and above (code and body; a 401
// or 403 text contains "auth"), and anything else (connection, TLS, file).
// Each also names its cause (HttpFailure: the proxy, the name lookup, the
// connection...) and carries the failure's own text without the URL
// (detail()), for messages that must not show where the request went.
// Error texts never carry a secret of the request: keys and tokens (the
// request's `secrets`, the credential of an Authorization header, the value
// of a header or query parameter that names a key, token, secret, password or
// signature, each cookie value) are hidden whole and in part, plain or
// spelled with the escapes of a JSON string: a service that echoes a key into
// its reply, where a cut of the reply keeps only its first part, shows
// nothing of it (hide_secrets). Ordinary values (a revision name,
// a flag, the user agent) stay as they are.
//
// Loopback hosts (127.0.0.0/8, "localhost", ::1) are always reached directly:
// a proxy, configured or from the environment, is never asked for them, so a
// model server on this machine keeps working with a proxy switched on.
//
// Thread-safe: every call uses its own curl handle; one client may serve many
// threads. Callbacks run on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"

namespace sonara {

using HttpPairs = std::vector<std::pair<std::string, std::string>>;

// Which redirects a request follows.
enum class HttpRedirects {
  kNone,        // none: a 3xx reply is the response
  kSameOrigin,  // those to the request's own origin, or its HTTPS upgrade; others fail
  kAnyOrigin,   // any (public downloads that a mirror may serve)
};

// What a text for an error message or the log must not show.
struct SecretTexts {
  // Keys and tokens: hidden wherever they stand, and so is every part of one
  // of 8 characters or more (what a cut of a text leaves of it), also where
  // a JSON string spells them with escapes ("\u0073\u006B...", "\/", any
  // mix with plain characters, escapes of escapes in a quoted reply). Keys
  // shorter than 4 characters are left alone: replacing them would mangle
  // the text.
  std::vector<std::string> keys;
  // Other values a request carried (header values, a cookie, a body): hidden
  // wherever they stand whole (4 characters or more), plain or so spelled.
  std::vector<std::string> values;
  // Addresses and paths ("https://gw.example/v1", "/v1"): hidden where they
  // stand as whole path segments, so "/v1" leaves "/v1beta" and "/v10" alone.
  std::vector<std::string> places;

  static SecretTexts of_keys(std::vector<std::string> keys) {
    SecretTexts s;
    s.keys = std::move(keys);
    return s;
  }
};

// `text` with every secret replaced by "***" (see SecretTexts), and the value
// of every "key=", "api_key=", "apikey=", "token=" and "access_token=" URL
// parameter too. The one way every error text of a request, a translator or
// the model hub is cleaned.
std::string hide_secrets(std::string text, const SecretTexts& secrets);

// Whether a redirect from `from` to `to` stays with the request's origin:
// the same scheme, host and port (the scheme's default port filled in), or
// the upgrade of plain HTTP to HTTPS on the same host, where the port is
// either unchanged or moves from HTTP's default to HTTPS's (80 to 443). Any
// other host, port or scheme change (HTTPS to HTTP included) is not.
bool redirect_stays_with_origin(const std::string& from, const std::string& to);

// The most send() keeps in memory when the request names no limit.
inline constexpr int64_t HTTP_MAX_REPLY_BYTES = int64_t{64} << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;                    // without the query part of `query`
  HttpPairs query;                    // appended URL-encoded, in this order
  HttpPairs headers;                  // sent in this order
  std::optional<std::string> body;    // request body (POST, PUT)
  std::optional<std::string> cookie;  // "name=value; name2=value2"
  // nullopt: the environment's proxy variables; "": a direct connection;
  // otherwise the proxy URL, used for every host but loopback ones (NO_PROXY
  // does not apply).
  std::optional<std::string> proxy;
  int64_t connect_timeout_ms = 10000;  // values below 1 are clamped to 1
  int64_t timeout_ms = 60000;          // whole transfer; values below 1 are clamped to 1
  // Abort when fewer than stall_bytes_per_s arrive per second for this long
  // (whole seconds, at least 1); 0 switches it off. A link that only trickles
  // (a server dripping a few bytes a second) counts as stalled.
  int64_t stall_timeout_ms = 0;
  int64_t stall_bytes_per_s = 1024;
  // Abort as soon as the body grows past this many bytes (counted as
  // delivered, after any decoding), an error of kind kOther. 0: send() holds
  // at most HTTP_MAX_REPLY_BYTES in memory, download() has no limit.
  int64_t max_body_bytes = 0;
  HttpRedirects redirects = HttpRedirects::kSameOrigin;
  // Keys and tokens the request carries that its error texts must hide (see
  // SecretTexts::keys), besides those the client finds itself (the top of
  // this file).
  std::vector<std::string> secrets;
  // Certificates trusted for HTTPS (a PEM bundle); the system's when unset.
  std::optional<std::string> ca_file;
  // Speak HTTP/1.1 only, so every status line carries a reason phrase.
  bool http1_only = false;
  // Polled while the transfer runs (about once a second at least, and as data
  // moves); true ends it with an error of kind kOther ("cancelled").
  std::function<bool()> cancelled;
};

// What the error texts of a request must hide: as keys its `secrets`, the
// credential of an Authorization header (what follows the scheme word), the
// value of any header or query parameter whose name says key, token, secret,
// password or signature (a query value also URL-encoded), and each cookie's
// value; as values the whole Authorization value, the whole cookie and the
// body. Other header and query values are no secret and are left alone.
SecretTexts request_secrets(const HttpRequest& request);

struct HttpResponse {
  long status = 0;
  std::string body;
  HttpPairs headers;  // names lower-cased, in arrival order (last response only)
  std::string reason;  // reason phrase of the last status line ("Not Found"); "" over HTTP/2
  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(const std::string& name) const;
};

enum class HttpErrorKind { kTimeout, kStatus, kOther };

// What a failed request ran into, as far as the user can act on it.
enum class HttpFailure {
  kStatus,         // the server answered with an error status
  kTimeout,        // connecting or waiting for data took too long
  kResolveHost,    // the server's name does not resolve
  kResolveProxy,   // the proxy's name does not resolve
  kProxy,          // the proxy could not be reached, or refused the tunnel
  kConnect,        // the server could not be reached
  kTls,            // the TLS handshake or the certificate check failed
  kBrokenReply,    // the connection broke while the request or reply travelled
  kTooLarge,       // the reply grew past the limit
  kRedirect,       // the server sent the request on to another origin
  kFile,           // the file a download goes to could not be written (detail: the cause, in Chinese)
  kLocal,          // on this machine: memory, a bad address or option
};

class HttpError : public RuntimeError {
 public:
  HttpError(HttpErrorKind kind, const std::string& message, long status = 0, std::string body = {},
            std::exception_ptr cause = nullptr);
  HttpErrorKind http_kind() const noexcept { return http_kind_; }
  // The cause; by default the one the kind implies (kStatus, kTimeout, kLocal).
  HttpFailure failure() const noexcept { return failure_; }
  // The failure's own text without the URL, host or port ("HTTP 404: <body>",
  // "Couldn't connect to server"...); the whole message when none was set.
  const std::string& detail() const noexcept { return detail_.empty() ? message_ : detail_; }
  void set_failure(HttpFailure failure) { failure_ = failure; }
  void set_detail(std::string detail) { detail_ = std::move(detail); }
  long status() const noexcept { return status_; }      // 0 unless kStatus
  const std::string& body() const noexcept { return body_; }  // the response body of kStatus
  const std::string& reason() const noexcept { return reason_; }  // the reason phrase of kStatus
  // Whether the request had gone out (connection, proxy tunnel and TLS were up)
  // when the transfer failed: a failure while waiting for or reading the reply.
  bool request_sent() const noexcept { return request_sent_; }
  void set_reason(std::string reason) { reason_ = std::move(reason); }
  void set_request_sent(bool sent) { request_sent_ = sent; }
  // A copy whose texts (message, detail, body, reason) went through
  // hide_secrets; kind, cause, status and the rest as they are. What a caller
  // keeps as the cause of its own error, whoever raised this one.
  HttpError hidden(const SecretTexts& secrets) const;

 private:
  HttpErrorKind http_kind_;
  HttpFailure failure_;
  std::string message_;
  std::string detail_;
  long status_;
  std::string body_;
  std::string reason_;
  bool request_sent_ = false;
};

// Called as bytes arrive: (bytes received so far, total announced or -1).
// An exception thrown here aborts the transfer and is rethrown by the call.
using HttpProgress = std::function<void(int64_t received, int64_t total)>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // The whole response in memory. A status of 400 and above throws kStatus.
  virtual HttpResponse send(const HttpRequest& request) = 0;
  // Streams the body of a successful response into `dest` (created or
  // truncated); the body of an error status is never written there. On any
  // failure the partial file is removed. Returns the response without body.
  // The body is written as served: no compression is asked for or undone, so
  // a file's size and digest are those of the bytes that came over the wire.
  virtual HttpResponse download(const HttpRequest& request, const std::filesystem::path& dest,
                                const HttpProgress& progress = nullptr) = 0;
};

class CurlHttpClient : public HttpClient {
 public:
  CurlHttpClient();
  HttpResponse send(const HttpRequest& request) override;
  HttpResponse download(const HttpRequest& request, const std::filesystem::path& dest,
                        const HttpProgress& progress = nullptr) override;
};

// Whether a URL's host is this machine: 127.0.0.0/8, "localhost" (and names
// under it), ::1.
bool is_loopback_url(const std::string& url);

// The innermost HttpError among `error` and the errors it was raised from
// (the one that names the real failure), or none.
std::optional<HttpError> find_http_error(const std::exception_ptr& error);

// One Chinese sentence naming what failed, for a message the user reads: the
// proxy, the network, a time-out, a rejected login, the server's status. The
// technical text (what()) belongs in the log.
std::string http_failure_text(const HttpError& error);

// Percent-encodes everything but unreserved characters (RFC 3986).
std::string url_encode(const std::string& text);
// url + "?" + k=v&... (or "&" when url already has a query); empty query: url.
std::string url_with_query(const std::string& url, const HttpPairs& query);

}  // namespace sonara

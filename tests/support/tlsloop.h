// An HTTPS server on 127.0.0.1 for tests, with a self-signed certificate made
// by openssl for this run, and an HTTP client that trusts it: for requests
// that a redirect takes from plain HTTP to HTTPS (see SchemeSplitter in
// tunnelproxy.h for one address that serves both).
//
//   sonara::testing::TlsServer tls(tmp.path(), [](httplib::SSLServer& s) {
//     s.Get("/api", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
//   });
//   sonara::testing::TrustingHttpClient http(tls.cert());   // every request trusts tls.cert()
#pragma once

#include <httplib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/httpclient.h"

namespace sonara::testing {

class TlsServer {
 public:
  // Writes cert.pem and key.pem (for 127.0.0.1 and localhost) into `dir`;
  // throws std::runtime_error when openssl cannot make them.
  TlsServer(const std::filesystem::path& dir, const std::function<void(httplib::SSLServer&)>& setup);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  int port() const { return port_; }
  const std::string& cert() const { return cert_; }

 private:
  std::string cert_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

// A libcurl client whose every request trusts one certificate file (the
// request's own ca_file, when set, wins).
class TrustingHttpClient : public sonara::HttpClient {
 public:
  explicit TrustingHttpClient(std::string ca_file) : ca_file_(std::move(ca_file)) {}
  sonara::HttpResponse send(const sonara::HttpRequest& request) override;
  sonara::HttpResponse download(const sonara::HttpRequest& request, const std::filesystem::path& dest,
                                const sonara::HttpProgress& progress = nullptr) override;

 private:
  sonara::HttpRequest trusting(const sonara::HttpRequest& request) const;
  std::string ca_file_;
  sonara::CurlHttpClient http_;
};

}  // namespace sonara::testing

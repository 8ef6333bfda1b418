/*
 * Runs an HTTPS server on a free loopback port with a certificate made on the spot, and wraps the
 * curl client so that its requests trust a given certificate file. The constructor makes the key
 * and certificate, lets the caller register handlers, binds, and only then starts the listening
 * thread, which the destructor stops and joins.
 */
#include "support/tlsloop.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace sonara::testing {

TlsServer::TlsServer(const std::filesystem::path& dir, const std::function<void(httplib::SSLServer&)>& setup)
    : cert_((dir / "cert.pem").string()) {
  const std::string key = (dir / "key.pem").string();
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
                          " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" + key + "' -out '" + cert_ +
                          "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
  server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key.c_str());
  if (!server_->is_valid()) throw std::runtime_error("cannot start the TLS test server");
  setup(*server_);
  // Binding before the thread starts means port_ is settled when the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Gives the listening thread up to 10 seconds to come up, so the first request normally meets a
  // running server.
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TlsServer::~TlsServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

sonara::HttpRequest TrustingHttpClient::trusting(const sonara::HttpRequest& request) const {
  sonara::HttpRequest r = request;
  // The default goes into a copy, leaving the caller's request as it was; send and download both
  // pass through here.
  if (!r.ca_file) r.ca_file = ca_file_;
  return r;
}

sonara::HttpResponse TrustingHttpClient::send(const sonara::HttpRequest& request) {
  return http_.send(trusting(request));
}

sonara::HttpResponse TrustingHttpClient::download(const sonara::HttpRequest& request,
                                                  const std::filesystem::path& dest,
                                                  const sonara::HttpProgress& progress) {
  return http_.download(trusting(request), dest, progress);
}

}  // namespace sonara::testing

// A loopback HTTP proxy for tests that speaks both ways a client uses a proxy:
// CONNECT host:port opens a tunnel (what HTTPS through a proxy does), and a
// request in absolute form ("GET http://host:port/path") is passed on to the
// origin. Every request line it receives is recorded.
//
//   sonara::testing::TunnelProxy proxy;
//   req.proxy = proxy.url();   // "http://127.0.0.1:<port>"
//   proxy.request_lines()      // {"CONNECT 127.0.0.1:4431 HTTP/1.1"}
//
// Connections run on their own threads; the destructor closes them all.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sonara::testing {

// A name the test proxies (TunnelProxy, ForwardProxy) take for 127.0.0.1. The
// HTTP client reaches loopback addresses directly, past any proxy, so a
// request meant to pass a test proxy names its loopback origin this way.
inline constexpr const char* PROXIED_ORIGIN_HOST = "origin.sonara.test";
// "http://127.0.0.1:<port>/x" -> "http://origin.sonara.test:<port>/x"; other URLs unchanged.
std::string via_proxy_name(const std::string& url);

// Accepts connections on a free loopback port and serves each on a thread of
// its own with `serve`; after `serve` returns the connection is closed. The
// destructor shuts every open connection and joins every thread.
class LoopListener {
 public:
  explicit LoopListener(std::function<void(int client)> serve);
  ~LoopListener();
  LoopListener(const LoopListener&) = delete;
  LoopListener& operator=(const LoopListener&) = delete;
  int port() const { return port_; }

 private:
  void serve_and_close(int client);

  std::function<void(int)> serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_fds_;         // guarded by mu_
  std::vector<std::thread> workers_;  // guarded by mu_
};

class TunnelProxy {
 public:
  TunnelProxy() = default;

  int port() const { return listener_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::vector<std::string> request_lines() const;

 private:
  void serve(int client);

  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  LoopListener listener_{[this](int client) { serve(client); }};  // last: stops first
};

// A "proxy" that answers every request, CONNECT included, with 403 Forbidden
// and closes the connection; the request lines it got are recorded.
class RefusingProxy {
 public:
  RefusingProxy();
  ~RefusingProxy();
  RefusingProxy(const RefusingProxy&) = delete;
  RefusingProxy& operator=(const RefusingProxy&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> lines() const;

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// One loopback port that serves both schemes, as a host whose plain HTTP
// sends every request on to HTTPS at the same address: a connection that
// opens with a TLS handshake is passed to `tls_port`, any other to
// `plain_port` (both on 127.0.0.1).
//
//   sonara::testing::SchemeSplitter both(plain.port(), tls_port);
//   "http://127.0.0.1:" + port and "https://127.0.0.1:" + port reach the two servers
class SchemeSplitter {
 public:
  SchemeSplitter(int plain_port, int tls_port) : plain_port_(plain_port), tls_port_(tls_port) {}
  int port() const { return listener_.port(); }

 private:
  void serve(int client);

  int plain_port_;
  int tls_port_;
  LoopListener listener_{[this](int client) { serve(client); }};  // last: stops first
};

}  // namespace sonara::testing

// A loopback HTTP server for tests that play a remote service: a cpp-httplib
// server on 127.0.0.1 (free port) whose routes the test sets up, with every
// request recorded. And a forward proxy that passes plain-HTTP requests on to
// their origin and counts them.
//
//   sonara::testing::clear_proxy_env();
//   sonara::testing::LoopServer svc([](httplib::Server& s, sonara::testing::LoopServer& self) {
//     s.Post("/v1/chat/completions", [&self](const httplib::Request& req, httplib::Response& res) {
//       self.record(req);
//       res.set_content(R"({"choices": [...]})", "application/json");
//     });
//   });
//   ... svc.url() + "/v1" ...
//   svc.requests()[0].body
//
// Handlers that must hang call hang(); drip() keeps a reply coming forever.
// Both end when the server is destroyed, so tear-down never waits on them.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sonara::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query, or an absolute URL to a proxy
  std::string path;
  std::vector<std::pair<std::string, std::string>> params;  // decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  std::string param(const std::string& name) const;   // "" when absent
  std::string header(const std::string& name) const;  // case-insensitive; "" when absent
  bool has_param(const std::string& name) const;
};

class LoopServer {
 public:
  using Setup = std::function<void(httplib::Server&, LoopServer&)>;
  explicit LoopServer(const Setup& setup);
  virtual ~LoopServer();
  LoopServer(const LoopServer&) = delete;
  LoopServer& operator=(const LoopServer&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  int port() const { return port_; }

  void record(const httplib::Request& req);
  std::vector<RecordedRequest> requests() const;
  size_t hits() const;

  // Waits until the server goes down or `max` passes.
  void hang(std::chrono::milliseconds max = std::chrono::seconds(30));
  // A reply that sends one byte every `every` until the server goes down.
  void drip(httplib::Response& res, std::chrono::milliseconds every = std::chrono::milliseconds(50));

 protected:
  void shut_down();

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool down_ = false;                    // guarded by mu_
  std::vector<RecordedRequest> log_;     // guarded by mu_
};

// A forward proxy for plain HTTP: requests in absolute form are sent on to
// their origin; the origin's answer comes back. requests() lists what passed.
class ForwardProxy : public LoopServer {
 public:
  ForwardProxy();
};

}  // namespace sonara::testing

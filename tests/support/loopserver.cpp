/*
 * Runs an HTTP server on its own thread so a test can play the remote side, and builds a
 * forwarding proxy on top of it. Handlers call record(), which appends to a log that requests()
 * and hits() read under the same mutex. Shutdown sets a flag under that mutex and wakes hang() and
 * drip(), so joining the thread need not sit out their waits.
 */
#include "support/loopserver.h"
#include "support/tunnelproxy.h"

#include <algorithm>
#include <stdexcept>

namespace sonara::testing {

namespace {

std::string lower(std::string s) {
  // Taken as unsigned char because tolower is undefined for negative values, which plain char can
  // give for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::string RecordedRequest::param(const std::string& name) const {
  // The first of several equal names wins: a=1&a=2 gives "1". An empty value looks like an absent
  // one here; has_param() tells them apart.
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

bool RecordedRequest::has_param(const std::string& name) const {
  return std::any_of(params.begin(), params.end(), [&](const auto& kv) { return kv.first == name; });
}

std::string RecordedRequest::header(const std::string& name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return {};
}

LoopServer::LoopServer(const Setup& setup) {
  // Routes are in place before the listening thread starts, so no request meets a half-filled
  // table.
  setup(server_, *this);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The port is bound already; this waits up to ten seconds for the listening thread to report
  // that it runs.
  while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LoopServer::~LoopServer() { shut_down(); }

void LoopServer::shut_down() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (down_ && !thread_.joinable()) return;
    // Set under the lock, or a waiter that has just tested down_ but not yet gone to sleep would
    // miss the wake-up. The lock is released before the join because handlers still finishing may
    // need it.
    down_ = true;
  }
  cv_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopServer::record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.target = req.target;
  r.path = req.path;
  // The query in its sent order (httplib keeps params in a multimap).
  const size_t q = req.target.find('?');
  if (q != std::string::npos) {
    httplib::Params p;
    std::string query = req.target.substr(q + 1);
    size_t start = 0;
    // With <= a trailing '&' still yields a last, empty pair: "a=1&" gives ("a", "1") and ("",
    // "").
    while (start <= query.size()) {
      size_t amp = query.find('&', start);
      std::string part = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      size_t eq = part.find('=');
      std::string k = part.substr(0, eq);
      // Split at the first '=' only: "a=b=c" gives the value "b=c", and "a" alone gives an empty
      // value.
      std::string v = eq == std::string::npos ? std::string() : part.substr(eq + 1);
      // Decoded after the split, so an encoded %26 stays inside its value; true also turns '+'
      // into a space.
      r.params.emplace_back(httplib::detail::decode_url(k, true), httplib::detail::decode_url(v, true));
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
  }
  for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
  r.body = req.body;
  std::lock_guard<std::mutex> lock(mu_);
  log_.push_back(std::move(r));
}

std::vector<RecordedRequest> LoopServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

size_t LoopServer::hits() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_.size();
}

void LoopServer::hang(std::chrono::milliseconds max) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate makes a call after shutdown return at once and ignores spurious wake-ups.
  cv_.wait_for(lock, max, [this] { return down_; });
}

void LoopServer::drip(httplib::Response& res, std::chrono::milliseconds every) {
  res.set_chunked_content_provider("application/json", [this, every](size_t, httplib::DataSink& sink) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // True means the server is going down, which ends the reply; a timeout means it is time for
      // the next byte.
      if (cv_.wait_for(lock, every, [this] { return down_; })) return false;
    }
    return sink.write(" ", 1);
  });
}

ForwardProxy::ForwardProxy()
    : LoopServer([](httplib::Server& s, LoopServer& self) {
        auto forward = [&self](const httplib::Request& req, httplib::Response& res) {
          self.record(req);
          const std::string& t = req.target;
          const std::string scheme = "http://";
          if (t.rfind(scheme, 0) != 0) {
            res.status = 400;
            return;
          }
          const size_t slash = t.find('/', scheme.size());
          const std::string host_port = t.substr(scheme.size(), slash - scheme.size());
          const std::string rest = slash == std::string::npos ? "/" : t.substr(slash);
          const size_t colon = host_port.rfind(':');
          std::string host = host_port.substr(0, colon);
          if (host == PROXIED_ORIGIN_HOST) host = "127.0.0.1";
          const int port = colon == std::string::npos ? 80 : std::stoi(host_port.substr(colon + 1));
          httplib::Client origin(host, port);
          origin.set_read_timeout(30, 0);
          httplib::Headers headers;
          for (const auto& [k, v] : req.headers) {
            const std::string l = lower(k);
            // Host, length and connection headers belong to one hop, and the client below makes
            // its own. The remote_ and local_ entries are ones httplib's server adds to a request
            // itself.
            if (l == "host" || l == "proxy-connection" || l == "content-length" || l == "connection" ||
                l == "accept-encoding" || l == "remote_addr" || l == "remote_port" || l == "local_addr" ||
                l == "local_port") {
              continue;
            }
            headers.emplace(k, v);
          }
          const std::string type = req.get_header_value("Content-Type");
          httplib::Result r = req.method == "POST" ? origin.Post(rest, headers, req.body, type)
                                                   : origin.Get(rest, headers);
          if (!r) {
            // 502 means the origin gave no answer at all; its own error statuses pass through
            // below.
            res.status = 502;
            return;
          }
          res.status = r->status;
          res.set_content(r->body, r->get_header_value("Content-Type"));
        };
        s.Get(".*", forward);
        s.Post(".*", forward);
      }) {}

}  // namespace sonara::testing

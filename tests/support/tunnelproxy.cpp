/*
 * Loopback servers on raw sockets that stand between a client and an origin. LoopListener hands
 * each accepted connection to a callback on its own thread, and closes it when the callback
 * returns. The serve methods of TunnelProxy and SchemeSplitter handle one client each: they choose
 * an upstream, connect and let relay copy bytes both ways. RefusingProxy has a single thread of
 * its own and answers 403 to its clients in turn. Request lines are recorded under mu_, so a test
 * can read them while connections are being served.
 */
#include "support/tunnelproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace sonara::testing {

namespace {

int connect_to(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const std::string ip = host == "localhost" || host == PROXIED_ORIGIN_HOST ? std::string("127.0.0.1") : host;
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // With MSG_NOSIGNAL a peer that has closed gives an error here instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Copies bytes both ways until either side closes.
void relay(int a, int b) {
  char buf[16384];
  while (true) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // 30 seconds without data from either side end the relay too.
    if (::poll(fds, 2, 30000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors count as readable, so that recv reports them and the relay ends.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!send_all(i == 0 ? b : a, std::string(buf, static_cast<size_t>(n)))) return;
    }
  }
}

void split_host_port(const std::string& hp, std::string& host, int& port, int default_port) {
  size_t colon = hp.rfind(':');
  host = hp.substr(0, colon);
  port = colon == std::string::npos ? default_port : std::stoi(hp.substr(colon + 1));
}

}  // namespace

LoopListener::LoopListener(std::function<void(int client)> serve) : serve_(std::move(serve)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the system picks a free one and getsockname reads it back for
  // port_.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("cannot open a loopback test port");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      // Held over both steps, so a worker that finishes at once cannot remove its descriptor
      // before the list and workers_ are up to date.
      std::lock_guard<std::mutex> lock(mu_);
      open_fds_.push_back(client);
      workers_.emplace_back([this, client] { serve_and_close(client); });
    }
  });
}

LoopListener::~LoopListener() {
  // Set before the shutdown that wakes accept4, so the acceptor sees it and returns. Once it is
  // joined, no new workers can appear.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Wakes workers blocked on their client; closing stays with serve_and_close. The threads are
    // joined after the lock is released, because each worker needs mu_ to finish.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

void LoopListener::serve_and_close(int client) {
  serve_(client);
  std::lock_guard<std::mutex> lock(mu_);
  // Removal and close share one lock, so the destructor cannot shut down a descriptor number that
  // was already closed and reused.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), client), open_fds_.end());
  ::shutdown(client, SHUT_RDWR);
  ::close(client);
}

std::vector<std::string> TunnelProxy::request_lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

void TunnelProxy::serve(int client) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    // Read byte by byte so nothing after the blank line is consumed: what follows the head stays
    // in the socket for relay to pass on.
    if (::recv(client, &c, 1, 0) != 1) break;
    head.push_back(c);
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  }
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.find(' ', sp1 + 1);
  const std::string method = line.substr(0, sp1);
  const std::string target = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
  int upstream = -1;
  std::string host;
  int port = 0;
  if (method == "CONNECT") {
    split_host_port(target, host, port, 443);
    upstream = connect_to(host, port);
    if (upstream >= 0 && send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) relay(client, upstream);
  } else if (target.rfind("http://", 0) == 0) {
    const size_t slash = target.find('/', 7);
    split_host_port(target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7), host, port, 80);
    upstream = connect_to(host, port);
    const std::string path = slash == std::string::npos ? "/" : target.substr(slash);
    // The origin sees an ordinary request; the connection ends with the reply.
    std::string rest = head.substr(line.size());
    // The part of the line from sp2 keeps " HTTP/1.1", and rest starts with the line break before
    // the headers, so only the target changes from a full URL to a path.
    std::string forwarded = method + " " + path + line.substr(sp2) + rest;
    if (upstream >= 0 && send_all(upstream, forwarded)) relay(client, upstream);
  }
  if (upstream < 0) send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  if (upstream >= 0) ::close(upstream);
}

RefusingProxy::RefusingProxy() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("RefusingProxy: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (true) {
      const int c = ::accept(listener_, nullptr, nullptr);
      // After the destructor sets stop_, a failed accept or a late connection ends the thread; the
      // late client is closed without an answer.
      if (c < 0 || stop_) {
        if (c >= 0) ::close(c);
        return;
      }
      char buf[4096];
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(head.substr(0, head.find("\r\n")));
      }
      send_all(c, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      ::close(c);
    }
  });
}

RefusingProxy::~RefusingProxy() {
  stop_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  thread_.join();
}

std::vector<std::string> RefusingProxy::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

void SchemeSplitter::serve(int client) {
  unsigned char first = 0;
  pollfd pfd{client, POLLIN, 0};
  // A TLS record of a handshake starts with byte 22; HTTP with a method name.
  if (::poll(&pfd, 1, 10000) > 0 && ::recv(client, &first, 1, MSG_PEEK) == 1) {
    const int upstream = connect_to("127.0.0.1", first == 22 ? tls_port_ : plain_port_);
    if (upstream >= 0) {
      relay(client, upstream);
      ::close(upstream);
    }
  }
}

std::string via_proxy_name(const std::string& url) {
  const std::string loopback = "://127.0.0.1";
  const size_t at = url.find(loopback);
  if (at == std::string::npos) return url;
  return url.substr(0, at) + "://" + PROXIED_ORIGIN_HOST + url.substr(at + loopback.size());
}

}  // namespace sonara::testing

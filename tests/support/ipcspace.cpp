/*
 * Gives a test an IPC namespace in two ways: a sleeping child holds one open for nsenter command
 * lines to join, or the calling process moves into a new one itself. The constructor returns only
 * once the child's namespace differs from ours, so wrap() can use its pid at once.
 */
#include "support/ipcspace.h"

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/childproc.h"

namespace sonara::testing {

namespace {

bool privileged() { return ::geteuid() == 0; }

// The namespace of a process, as the kernel names it ("ipc:[4026531839]").
std::string ipc_namespace_of(const std::string& pid) {
  char buf[64] = {0};
  const std::string link = "/proc/" + pid + "/ns/ipc";
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  // readlink adds no terminator, so the length comes from n; a failure gives "".
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

IpcSpace::IpcSpace() {
  SpawnOptions o;
  // Without root, the new user namespace grants the right to make the IPC one. The sleeper lasts a
  // day at most.
  o.argv = privileged() ? std::vector<std::string>{"unshare", "--ipc", "sleep", "86400"}
                        : std::vector<std::string>{"unshare", "--user", "--map-root-user", "--ipc", "sleep", "86400"};
  o.search_path = true;
  o.stdin_mode = ChildStream::kNull;
  o.stdout_mode = ChildStream::kNull;
  o.stderr_mode = ChildStream::kNull;
  holder_ = ChildProcess::spawn(std::move(o));
  // unshare makes the namespace, then becomes the sleeper: wait for the switch.
  const std::string pid = std::to_string(holder_->pid());
  const std::string ours = ipc_namespace_of("self");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (holder_->poll()) throw std::runtime_error("unshare --ipc failed: no IPC namespace of our own here");
    const std::string theirs = ipc_namespace_of(pid);
    // Until unshare has acted, the child still shows our own namespace.
    if (!theirs.empty() && theirs != ours) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  throw std::runtime_error("unshare --ipc did not make a namespace in time");
}

IpcSpace::~IpcSpace() {
  if (holder_) holder_->kill_and_reap();
}

std::vector<std::string> IpcSpace::wrap(const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {"nsenter", "--target", std::to_string(holder_->pid()), "--ipc"};
  if (!privileged()) {
    // The holder's IPC namespace belongs to its user namespace, so that must be joined too.
    out.push_back("--user");
    out.push_back("--preserve-credentials");
  }
  out.push_back("--");
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool enter_own_ipc_namespace() {
  if (::unshare(CLONE_NEWIPC) == 0) return true;
  // With both flags the kernel makes the user namespace first, which then permits the IPC one.
  return ::unshare(CLONE_NEWUSER | CLONE_NEWIPC) == 0;
}

}  // namespace sonara::testing

/*
 * Helpers that change process-wide state for a scope, plus small functions for files, gzip, JSON
 * escapes and bounded calls. The guards for environment, working directory and descriptors 1 and 2
 * keep the old state in their constructor and put it back in their destructor, so nested guards
 * unwind in reverse order. That state belongs to the whole process, so other threads see the
 * change too. run_bounded forks, reads the child's answer through a pipe and combines end of file
 * with the wait status to tell how the call ended.
 */
#include "support/testutil.h"

#include <zlib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sonara::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer; afterwards
  // templ holds the real folder name.
  std::string templ = (fs::temp_directory_path() / "sonara-test-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only folders made by a test removable again.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code ignore;
    // The iterator enters a folder only on the next increment, so the permissions added here come
    // in time for it to be opened.
    if (it->is_directory(ignore)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignore);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

StdStreamsToFile::StdStreamsToFile(const std::filesystem::path& file) {
  // Text buffered so far belongs to the old destination and has to leave before the descriptors
  // change.
  std::fflush(stdout);
  std::fflush(stderr);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + file.string());
  // The copies get numbers from 3 up, clear of the standard streams, and close on exec. dup2 does
  // not pass that flag on, so started programs inherit the redirected 1 and 2 but not these
  // copies.
  saved_out_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  saved_err_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StdStreamsToFile::~StdStreamsToFile() {
  // Whatever stdio still buffers was written during the redirection, so it goes to the file before
  // the old descriptors return.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out_, STDOUT_FILENO);
  ::dup2(saved_err_, STDERR_FILENO);
  ::close(saved_out_);
  ::close(saved_err_);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // saved_ stays empty for an unset variable, which lets the destructor tell "was unset" from "was
  // set to an empty string".
  if (const char* old = ::getenv(name_.c_str())) saved_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedCwd::ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  fs::current_path(saved_, ec);
}

std::string gzip(const std::string& bytes) {
  z_stream z{};
  // 15 is the largest window (32 KiB); adding 16 makes zlib write a gzip header and trailer
  // instead of its own.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  // Room for the whole result up front, so one deflate call with Z_FINISH can complete the stream;
  // any result but Z_STREAM_END is an error.
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void clear_proxy_env() {
  for (const char* n : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    ::unsetenv(n);
  }
  ::setenv("no_proxy", "*", 1);
  ::setenv("NO_PROXY", "*", 1);
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

std::string json_escaped(const std::string& text, bool upper_hex) {
  std::string out;
  for (unsigned char c : text) {
    char buf[8];
    std::snprintf(buf, sizeof buf, upper_hex ? "\\u%04X" : "\\u%04x", c);
    out += buf;
  }
  return out;
}

namespace {

// The address space this process holds now, in bytes.
size_t address_space_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

std::string run_bounded(const std::function<std::string()>& call, double seconds, size_t extra_memory_bytes) {
  int pipe_fds[2];
  // Close-on-exec keeps a program started by the call from holding the write end open, which would
  // delay the end of file the parent waits for.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Taken before the fork, as the child starts with the same address space: with 300 MiB held and
  // the default extra 512 MiB, the limit is 812 MiB.
  const size_t limit = address_space_bytes() + extra_memory_bytes;
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const rlimit as{limit, limit};
    ::setrlimit(RLIMIT_AS, &as);
    std::string said;
    try {
      said = "returned: " + call();
    } catch (const std::exception& e) {
      said = std::string("threw: ") + e.what();
    } catch (...) {
      said = "threw: (not a std::exception)";
    }
    // A write may take only part of the text, so the loop goes on from where it stopped. _exit
    // then skips exit handlers and the stdio buffers copied from the parent.
    for (size_t at = 0; at < said.size();) {
      const ssize_t n = ::write(pipe_fds[1], said.data() + at, said.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(seconds));
  std::string said;
  bool ended = false;
  while (!ended) {
    // Computed anew each round, so partial reads and interrupted polls do not extend the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) said.append(buf, static_cast<size_t>(n));
    ended = n == 0;  // the child closed its end: it has ended
  }
  ::close(pipe_fds[0]);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  // The child is reaped in every case, also after the kill; a wait interrupted by a signal is
  // repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Checked before the status, because the SIGKILL sent above would otherwise be reported as
  // "ended by signal 9".
  if (!ended) {
    std::ostringstream text;
    text << "no answer within " << seconds << " s";
    return text.str();
  }
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return said;
}

}  // namespace sonara::testing

// Small helpers shared by the test programs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace sonara::testing {

// A fresh folder under the system temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Sends this process's standard output and error (descriptors 1 and 2) to a
// file for its lifetime, so a test can read what children that inherit them
// write, also after they were started.
class StdStreamsToFile {
 public:
  explicit StdStreamsToFile(const std::filesystem::path& file);
  ~StdStreamsToFile();
  StdStreamsToFile(const StdStreamsToFile&) = delete;
  StdStreamsToFile& operator=(const StdStreamsToFile&) = delete;

 private:
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// Changes the working directory for its lifetime.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();

 private:
  std::filesystem::path saved_;
};

// `bytes` as one gzip stream (for servers that send compressed bodies).
std::string gzip(const std::string& bytes);

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

// What `call` did, run in a child process (a fork of this one) that may use
// `extra_memory_bytes` of address space beyond what this process holds and
// is ended after `seconds`: "returned: <its text>", "threw: <what()>", or why
// it never answered ("no answer within <seconds> s", "ended by signal <n>",
// "exited with status <n>"). A call that hangs or eats memory without end
// fails the test that asked instead of stopping it or the machine. The call
// must not need another thread of this process.
std::string run_bounded(const std::function<std::string()>& call, double seconds,
                        size_t extra_memory_bytes = size_t{512} << 20);

// `text` with each byte spelled as a JSON string escape ("\\u0073"), its hex
// digits upper-case or lower-case: how a service may echo a key it was sent.
std::string json_escaped(const std::string& text, bool upper_hex = false);

// Unsets http_proxy/https_proxy/all_proxy (both cases) and sets no_proxy=* so
// loopback test servers are reached directly.
void clear_proxy_env();

// The machine's one-minute load average (benchmarks report it beside their figures).
double load_average();

}  // namespace sonara::testing

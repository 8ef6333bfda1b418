// Shared pieces of the fuzz targets: a scratch folder per process and the
// check that stops a run when an invariant breaks.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/jsonio.h"

namespace sonara::fuzz {

// Stops the run with a message; libFuzzer keeps the input as a crash.
[[noreturn]] inline void broken(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// A fresh folder under the system temp dir for this process, removed at exit.
inline const std::filesystem::path& scratch_dir() {
  struct Scratch {
    std::filesystem::path path;
    Scratch() {
      std::string templ = (std::filesystem::temp_directory_path() / "sonara-fuzz-XXXXXX").string();
      if (!::mkdtemp(templ.data())) broken("cannot create a scratch folder");
      path = templ;
    }
    ~Scratch() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Scratch scratch;
  return scratch.path;
}

inline void write_bytes(const std::filesystem::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) broken("cannot write " + path.string());
}

// Levels of nesting of a parsed value: 0 for a scalar, 1 for a flat list or map.
inline int depth_of(const Json& v) {
  int deepest = 0;
  if (!v.is_structured()) return 0;
  for (const auto& item : v) deepest = std::max(deepest, depth_of(item));
  return deepest + 1;
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// True when `path`, taken lexically, names `root` or something below it.
inline bool stays_below(const std::filesystem::path& root, const std::filesystem::path& path) {
  const std::filesystem::path rel = path.lexically_normal().lexically_relative(root.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// Every entry left in `dir` is one of the names allowed.
template <typename... Names>
void only_these_in(const std::filesystem::path& dir, const Names&... names) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (!((n == names) || ...)) broken("unexpected entry outside its folder: " + e.path().string());
  }
}

}  // namespace sonara::fuzz

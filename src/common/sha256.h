// SHA-256 over bytes and files (OpenSSL EVP), as lowercase hexadecimal text.
//
//   sonara::sha256_hex("abc");            // "ba7816bf..."
//   sonara::sha256_file_hex(path);         // streamed in 1 MiB chunks
//   sonara::Sha256 h; h.update(a); h.update(b); h.hex_digest();
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace sonara {

// Incremental digest. Not thread-safe; hex_digest() ends it (further updates
// throw RuntimeError).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  void update(const void* data, size_t size);
  // Feeds a whole file in 1 MiB chunks; FileNotFoundError / FileSystemError
  // (NotRegularFileError for a FIFO, a device and the like: never read).
  void update_file(const std::filesystem::path& path);
  std::string hex_digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view bytes);
// FileNotFoundError when missing, FileSystemError when unreadable.
std::string sha256_file_hex(const std::filesystem::path& path);

inline constexpr size_t kSha256ChunkBytes = 1048576;  // 1 MiB

}  // namespace sonara

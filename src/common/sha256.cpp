/*
 * Hashes bytes and regular files through one OpenSSL EVP context per object and writes the digest
 * as lowercase hex. The constructor readies the context, the update overloads all feed it through
 * the pointer-and-size one, and hex_digest finalises it and sets the flag that makes a later
 * update or digest throw. The two free functions run this sequence on a fresh object.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

#include <vector>

#include "common/errors.h"
#include "common/fileread.h"

namespace sonara {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  bool done = false;
  ~Impl() {
    if (ctx) EVP_MD_CTX_free(ctx);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  // impl_ is already built here, so a throw still frees the context through ~Impl.
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    throw RuntimeError("SHA-256 initialisation failed");
  }
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size) {
  if (impl_->done) throw RuntimeError("SHA-256 already finished");
  // Tested after the done flag, so even an empty update throws once the digest is finished.
  if (size == 0) return;
  if (EVP_DigestUpdate(impl_->ctx, data, size) != 1) throw RuntimeError("SHA-256 update failed");
}

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

void Sha256::update_file(const std::filesystem::path& path) {
  RegularFile file = open_regular_file(path);
  std::vector<char> buf(kSha256ChunkBytes);
  while (const size_t got = file.read_some(buf.data(), buf.size())) update(buf.data(), got);
}

std::string Sha256::hex_digest() {
  if (impl_->done) throw RuntimeError("SHA-256 already finished");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, md, &len) != 1) throw RuntimeError("SHA-256 final failed");
  impl_->done = true;
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: byte 0xBA gives "ba".
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  Sha256 h;
  h.update_file(path);
  return h.hex_digest();
}

}  // namespace sonara

/*
 * Compares digests with known values, for input given whole and in pieces, and then a file's
 * digest with that of the same bytes in memory. A Sha256 object takes updates until its digest is
 * read; after that both calls throw.
 */
#include "common/sha256.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "support/testutil.h"

namespace sonara {
namespace {

TEST(Sha256Test, KnownDigests) {
  struct Case {
    std::string in;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(sha256_hex(c.in), c.want);
    Sha256 h;  // the same bytes fed in pieces
    // A million bytes make 129 updates, the last of 4544. As 7777 is no multiple of the 64-byte
    // block, partial blocks must carry over. Empty input makes no update at all.
    for (size_t i = 0; i < c.in.size(); i += 7777) h.update(std::string_view(c.in).substr(i, 7777));
    EXPECT_EQ(h.hex_digest(), c.want);
  }
}

TEST(Sha256Test, FileDigestCrossesChunkBoundaries) {
  testing::TempDir tmp;
  // Two full chunks and 5 bytes more, so the last read is a short one.
  std::string bytes(kSha256ChunkBytes * 2 + 5, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
  testing::write_file(tmp / "f.bin", bytes);
  EXPECT_EQ(sha256_file_hex(tmp / "f.bin"), sha256_hex(bytes));
  EXPECT_THROW(sha256_file_hex(tmp / "absent"), FileNotFoundError);
}

TEST(Sha256Test, FinishedDigestRefusesMoreInput) {
  Sha256 h;
  h.update("x");
  h.hex_digest();
  EXPECT_THROW(h.update("y"), RuntimeError);
  EXPECT_THROW(h.hex_digest(), RuntimeError);
}

}  // namespace
}  // namespace sonara

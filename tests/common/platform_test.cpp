/*
 * Checks that platform_word and platform_from_word undo each other for the three platforms, and
 * that matching is exact: another case, an alias or a trailing blank gives nullopt.
 */
#include "common/platform.h"

#include <gtest/gtest.h>

namespace sonara {
namespace {

TEST(Platform, WordsRoundTripAndOthersAreNone) {
  for (Platform p : {Platform::kLinux, Platform::kMacos, Platform::kWindows}) {
    SCOPED_TRACE(platform_word(p));
    EXPECT_EQ(platform_from_word(platform_word(p)), p);
  }
  EXPECT_STREQ(platform_word(Platform::kMacos), "macos");
  for (const char* other : {"", "Linux", "darwin", "win32", "macos "}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(platform_from_word(other), std::nullopt);
  }
  EXPECT_EQ(build_platform(), Platform::kLinux);  // the machine the tests run on
}

}  // namespace
}  // namespace sonara

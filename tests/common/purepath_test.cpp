/*
 * Checks path handling on plain strings, with nothing created on disk: parent, join, normalising
 * and last name, then the tests for a single component and for a relative path that stays below
 * its base.
 */
#include "common/purepath.h"

#include <gtest/gtest.h>

namespace sonara {
namespace {

struct Case {
  const char* in;
  const char* want;
};

TEST(PurePath, ParentFollowsPathlib) {
  // The root is its own parent and "." stands for an empty one, so a loop that climbs has to stop
  // when the path no longer changes.
  const Case cases[] = {
      {"/opt/app/main", "/opt/app"}, {"main", "."}, {"", "."}, {"/opt/app/", "/opt"},
      {"/", "/"},                     {"/a", "/"},  {"a//b", "a"}, {"./a/./b", "a"},
      {"../x", ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(pp_parent(c.in), c.want);
  }
}

TEST(PurePath, JoinDropsRedundantSeparatorsButKeepsDotDot) {
  EXPECT_EQ(pp_join("/opt/app", "data"), "/opt/app/data");
  EXPECT_EQ(pp_join("", "data"), "data");
  EXPECT_EQ(pp_join("/opt/app", "/etc/x"), "/etc/x");
  EXPECT_EQ(pp_join("a//b/", "./c//d"), "a/b/c/d");
  // Folding this to a/c would name another file if b were a symbolic link.
  EXPECT_EQ(pp_join("a/b", "../c"), "a/b/../c");
  EXPECT_EQ(pp_join(".", "x"), "x");
  EXPECT_EQ(pp_normalize(""), ".");
  EXPECT_EQ(pp_name("/opt/app/"), "app");
}

TEST(PurePath, ComponentAndRelpathChecksRejectEscapes) {
  for (const char* ok : {"whisper-small", "silero-onnx", "a.b"}) EXPECT_TRUE(is_single_component(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_FALSE(is_single_component(bad)) << bad;
  for (const char* ok : {"model.bin", "dir/model.bin", "./x", "a/./b"}) EXPECT_TRUE(is_safe_relpath(ok)) << ok;
  // Drive letters and backslashes are refused even on Linux, where they are ordinary name
  // characters.
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a/..", "C:/x", "\\x", "a\\..\\x", ".", "./"}) {
    EXPECT_FALSE(is_safe_relpath(bad)) << bad;
  }
}

}  // namespace
}  // namespace sonara

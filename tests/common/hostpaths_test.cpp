#include "common/hostpaths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/testutil.h"

namespace sonara {
namespace {

namespace st = sonara::testing;

TEST(HostPaths, HomeAndTildeExpansion) {
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::string in;
    std::string want;
  } const cases[] = {
      {"tilde alone", "/home/ann", "~", "/home/ann"},
      {"tilde slash", "/home/ann", "~/m", "/home/ann/m"},
      {"home with trailing slash", "/home/ann/", "~/m", "/home/ann/m"},
      {"home is the root", "/", "~/m", "/m"},
      {"other user untouched", "/home/ann", "~bob/m", "~bob/m"},
      {"tilde inside untouched", "/home/ann", "a/~/m", "a/~/m"},
      {"absolute untouched", "/home/ann", "/x/y", "/x/y"},
      {"empty", "/home/ann", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    st::ScopedEnv env("HOME", c.home);
    EXPECT_EQ(expand_user(c.in), c.want);
  }
  // Without HOME (or with it empty): the account's home, as a login shell has it.
  const struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    st::ScopedEnv env("HOME", home);
    EXPECT_EQ(home_dir(), pw->pw_dir);
  }
}

TEST(HostPaths, ExecutableFilesAndSearch) {
  st::TempDir dir;
  const auto a = dir / "a";
  const auto b = dir / "b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b / "tool");  // a folder named like the tool
  st::write_file(a / "tool", "#!/bin/sh\n");        // no exec bit
  st::write_file(b / "other", "#!/bin/sh\n");
  ::chmod((b / "other").c_str(), 0755);
  const auto c = dir / "c";
  std::filesystem::create_directories(c);
  st::write_file(c / "tool", "#!/bin/sh\n");
  ::chmod((c / "tool").c_str(), 0755);

  EXPECT_TRUE(is_executable_file((c / "tool").string()));
  EXPECT_FALSE(is_executable_file((a / "tool").string()));
  EXPECT_FALSE(is_executable_file((b / "tool").string()));
  EXPECT_FALSE(is_executable_file((dir / "missing").string()));
  EXPECT_FALSE(is_executable_file(""));

  const std::string list = a.string() + ":" + b.string() + ":" + c.string();
  struct Case {
    const char* name;
    std::string dirs;
    std::string tool;
    std::optional<std::string> want;
  } const cases[] = {
      {"first executable in order", list, "tool", (c / "tool").string()},
      {"not there", a.string() + ":" + b.string(), "tool", std::nullopt},
      {"empty list finds nothing", "", "tool", std::nullopt},
      {"empty element is the working directory", a.string() + "::", "tool", "tool"},
  };
  st::ScopedCwd cwd(c);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(find_in_search_path(k.dirs, k.tool), k.want);
  }
  // Another separator and another test: the first folder where the file exists.
  auto exists = [](const std::string& p) { return std::filesystem::exists(p); };
  EXPECT_EQ(find_in_search_path(b.string() + ";" + a.string(), "tool", exists, ';'), (b / "tool").string());
}

}  // namespace
}  // namespace sonara

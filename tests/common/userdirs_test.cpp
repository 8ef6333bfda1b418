/*
 * Checks where per-user data goes, how the program finds its own path and how paths typed by a
 * user are resolved. The answers depend on process-wide state, namely environment variables, the
 * working directory and the packaged override, so the tests pin it with scoped objects or clear it
 * after use.
 */
#include "common/userdirs.h"
#include "common/userdirs_internal.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/testutil.h"

namespace sonara {
namespace {

using sonara::testing::ScopedEnv;

TEST(UserDirs, XdgDataHomeWhenAbsoluteElseHomeLocalShare) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/srv/xdg");
    EXPECT_EQ(user_data_dir("Sonara", "Sonara"), "/srv/xdg/Sonara");
  }
  ScopedEnv home("HOME", "/home/u");
  // A relative value would make the data directory depend on where the program was started, so it
  // is passed over just like an empty one.
  for (const char* unusable : {"", "relative/dir"}) {
    ScopedEnv xdg("XDG_DATA_HOME", unusable);
    EXPECT_EQ(user_data_dir("Sonara", "Sonara"), "/home/u/.local/share/Sonara") << unusable;
  }
}

TEST(UserDirs, EachPlatformsConvention) {
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv xdg("XDG_DATA_HOME", "/srv/xdg");
  // The platform is an argument, so all three conventions are checked on one machine. Only Windows
  // uses the second name, as a parent directory, and it joins with backslashes whatever the base
  // looks like; hence the mixed separators in the last case.
  struct Case {
    const char* name;
    Platform platform;
    std::optional<std::string> local_app_data;
    std::string want;
  } const cases[] = {
      {"linux", Platform::kLinux, std::nullopt, "/srv/xdg/Voxmill"},
      {"macos", Platform::kMacos, std::nullopt, "/home/u/Library/Application Support/Voxmill"},
      {"windows", Platform::kWindows, "C:\\Users\\u\\AppData\\Local", "C:\\Users\\u\\AppData\\Local\\Brennic\\Voxmill"},
      {"windows without LOCALAPPDATA", Platform::kWindows, std::nullopt, "/home/u/AppData/Local\\Brennic\\Voxmill"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv local("LOCALAPPDATA", c.local_app_data);
    EXPECT_EQ(user_data_dir("Voxmill", "Brennic", c.platform), c.want);
  }
}

TEST(UserDirs, ExecutablePathIsThisTestProgram) {
  std::string exe = executable_path();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(std::filesystem::path(exe).is_absolute());
  EXPECT_EQ(std::filesystem::path(exe).filename(), "userdirs_test");
}

TEST(UserDirs, PackagedFlagOverrideForTests) {
  // Read before overriding, so the test holds for either kind of build.
  bool built = is_packaged();
  set_packaged_for_testing(!built);
  EXPECT_EQ(is_packaged(), !built);
  clear_packaged_override_for_testing();
  EXPECT_EQ(is_packaged(), built);
}

TEST(UserDirs, UserPathsBecomeAbsoluteAndResolved) {
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(absolute_user_path("~"), "/home/u");
  EXPECT_EQ(absolute_user_path("~/m/../x.onnx"), "/home/u/x.onnx");
  // Only a bare ~ or ~/ means HOME; this one is taken as an ordinary relative name.
  EXPECT_EQ(absolute_user_path("~other/x"), std::filesystem::current_path() / "~other/x");
  sonara::testing::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  // Declared after dir, so it is destroyed before the directory it entered.
  sonara::testing::ScopedCwd in(dir / "link");
  // The temporary directory may itself lie behind a link, so the expected path is made canonical
  // too.
  const std::filesystem::path real = std::filesystem::canonical(dir / "real");
  EXPECT_EQ(absolute_user_path(""), real);
  // a/b does not exist: the existing part is resolved and the rest is appended.
  EXPECT_EQ(absolute_user_path("a/b"), real / "a/b");
}

}  // namespace
}  // namespace sonara

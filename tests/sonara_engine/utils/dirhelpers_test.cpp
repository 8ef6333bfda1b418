/*
 * Checks where the program looks for its files and puts its data. set_basedir stores the parent of
 * a given path for the whole process, and get_file, get_data_dir and get_output_dir build on it,
 * the last two creating their folder on demand. In packaged mode the user data folder takes the
 * place of the base. Since both settings outlive a test, the fixture resets the base before and
 * after each test and drops the packaged override at the end.
 */
#include "sonara_engine/utils/dirhelpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/userdirs.h"
#include "common/userdirs_internal.h"
#include "sonara_engine/utils/common.h"
#include "support/testutil.h"

namespace sonara {
namespace {

namespace fs = std::filesystem;
using sonara::testing::ScopedCwd;
using sonara::testing::ScopedEnv;
using sonara::testing::TempDir;

// Runs first in its program (and ctest gives each test a fresh process).
TEST(DirHelpersFresh, BaseIsEmptyBeforeSetBasedir) {
  EXPECT_EQ(get_basedir(), "");
  EXPECT_EQ(get_file("models/x.bin"), "models/x.bin");
}

class DirHelpersTest : public ::testing::Test {
 protected:
  // This leaves ".", not the empty start value, because set_basedir("") stores the current
  // directory.
  void SetUp() override { set_basedir_raw(""); }
  void TearDown() override {
    set_basedir_raw("");
    clear_packaged_override_for_testing();
  }
  // The base is the parent of a file; a trailing "x" file name sets it exactly.
  static void set_basedir_raw(const std::string& dir) { set_basedir(dir.empty() ? "" : dir + "/x"); }
};

TEST_F(DirHelpersTest, SetBasedirTakesTheParent) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A trailing slash does not count as an empty file name, so "/opt/app/" gives "/opt". The root
  // is its own parent, and a bare name gives ".".
  const Case cases[] = {{"/opt/app/main", "/opt/app"}, {"main", "."}, {"", "."}, {"/opt/app/", "/opt"}, {"/", "/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    set_basedir(c.in);
    EXPECT_EQ(get_basedir(), c.want);
  }
}

TEST_F(DirHelpersTest, BeforeSetBasedirEverythingIsRelativeToTheWorkingDirectory) {
  // The fixture cannot unset the base, but a fresh process starts with "".
  TempDir dir;
  // Must come before get_output_dir, which creates a relative folder; without it that folder would
  // land wherever the tests were started.
  ScopedCwd cwd(dir.path());
  set_basedir("");  // "." : the current directory
  EXPECT_EQ(get_file("models/x.bin"), "models/x.bin");
  EXPECT_EQ(get_output_dir(), OUTPUT_DIR);
  EXPECT_TRUE(fs::is_directory(dir / OUTPUT_DIR));
}

TEST_F(DirHelpersTest, GetFileJoinsLikePathlib) {
  set_basedir("/opt/app/main");
  EXPECT_EQ(get_file("catalog/model_catalog.json"), "/opt/app/catalog/model_catalog.json");
  // An absolute argument replaces the base altogether.
  EXPECT_EQ(get_file("/etc/hosts"), "/etc/hosts");
  EXPECT_EQ(get_file("a//b"), "/opt/app/a/b");
}

TEST_F(DirHelpersTest, DevelopmentRunKeepsDataUnderTheBaseAndCreatesItOnce) {
  TempDir dir;
  set_basedir((dir / "main").string());
  std::string data = get_data_dir();
  EXPECT_EQ(data, (dir / DATA_DIR).string());
  EXPECT_TRUE(fs::is_directory(data));
  // An equal time stamp after the second call shows that the existing folder was not made anew.
  auto stamp = fs::last_write_time(data);
  EXPECT_EQ(get_data_dir(), data);
  EXPECT_EQ(fs::last_write_time(data), stamp);
  EXPECT_EQ(get_output_dir(), (dir / OUTPUT_DIR).string());
}

TEST_F(DirHelpersTest, PackagedRunIgnoresTheBaseDirectory) {
  TempDir dir;
  ScopedEnv xdg("XDG_DATA_HOME", (dir / "xdg").string());
  // A base that differs from the XDG folder makes any path still built on it fail the comparisons
  // below.
  set_basedir("/nonexistent/app/main");
  set_packaged_for_testing(true);
  EXPECT_EQ(_user_data_base(), (dir / "xdg" / APP_NAME).string());
  EXPECT_EQ(get_data_dir(), (dir / "xdg" / APP_NAME / DATA_DIR).string());
  EXPECT_EQ(get_output_dir(), (dir / "xdg" / APP_NAME / OUTPUT_DIR).string());
  EXPECT_TRUE(fs::is_directory(dir / "xdg" / APP_NAME / OUTPUT_DIR));
}

TEST_F(DirHelpersTest, ConcurrentCreationBothSucceed) {
  TempDir dir;
  // Neither "deep" nor "er" exists yet, so the threads race on creating the parents as well as the
  // output folder.
  set_basedir((dir / "deep/er/main").string());
  std::vector<std::thread> threads;
  // Sized before any thread starts; each thread writes its own slot, and the joins come before the
  // reads, so no lock is needed.
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[static_cast<size_t>(i)] = get_output_dir(); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, (dir / "deep/er" / OUTPUT_DIR).string());
}

TEST_F(DirHelpersTest, AFileInTheWayOrAReadOnlyParentIsAFileSystemError) {
  TempDir dir;
  set_basedir((dir / "main").string());
  // The name is taken by a regular file, so the folder can neither be created nor accepted as
  // present.
  sonara::testing::write_file(dir / DATA_DIR, "not a directory");
  EXPECT_THROW(get_data_dir(), FileSystemError);

  if (::geteuid() != 0) {  // root writes through permission bits
    fs::create_directories(dir / "ro");
    ::chmod((dir / "ro").c_str(), 0555);
    set_basedir((dir / "ro/main").string());
    EXPECT_THROW(get_output_dir(), FileSystemError);
  }
  // A file used as a parent folder fails for root as well, unlike the permission case above.
  sonara::testing::write_file(dir / "blocker", "file");
  set_basedir((dir / "blocker/sub/main").string());
  EXPECT_THROW(get_output_dir(), FileSystemError);
}

}  // namespace
}  // namespace sonara

/*
 * Tests that opening a file or folder hands the path unchanged to the opener of the platform.
 * OsActionSeams replaces the process runner, the platform and the shell call, so the first two
 * tests check the choice of opener without starting a program. The last two run real scripts named
 * xdg-open, found through a changed PATH, and check which arguments arrive and where the output
 * goes.
 */
#include "sonara_gui/utils/osaction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/errors.h"
#include "support/testutil.h"

namespace sonara::gui {
namespace {

namespace fs = std::filesystem;
using sonara::testing::ScopedEnv;
using sonara::testing::TempDir;

TEST(OsActionTest, EachPlatformStartsItsOpenerWithThePathAsOneArgument) {
  // A space, both kinds of quotes, ";" and "$(x)" would be split or expanded by a shell; as one
  // argv element they arrive as written.
  const std::string path = "/tmp/任务 目录/a'b\"c;$(x)";
  for (Platform platform : {Platform::kLinux, Platform::kMacos}) {
    SCOPED_TRACE(platform_word(platform));
    FakeProcessRunner runner;
    RunResult failed;
    failed.status.code = 4;  // the opener's status is ignored
    runner.push_result(failed);
    OsActionSeams seams;
    seams.runner = &runner;
    seams.platform = platform;
    seams.shell_open = [](const std::string&) { FAIL() << "the shell is for Windows only"; };
    EXPECT_NO_THROW(openfile(path, seams));
    auto calls = runner.calls();
    // Stops the test here if nothing was started, since calls[0] is read next.
    ASSERT_EQ(calls.size(), 1u);
    const std::string opener = platform == Platform::kMacos ? "open" : "xdg-open";
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{opener, path}));
    EXPECT_TRUE(calls[0].options.search_path);
    EXPECT_TRUE(calls[0].options.inherit_streams);
  }
}

TEST(OsActionTest, WindowsHandsThePathToTheShellAndPassesItsErrorOn) {
  FakeProcessRunner runner;
  std::vector<std::string> opened;
  OsActionSeams seams;
  seams.runner = &runner;
  seams.platform = Platform::kWindows;
  seams.shell_open = [&](const std::string& p) {
    // Recorded before the throw, so the path that fails is in the list as well.
    opened.push_back(p);
    if (p == "C:\\missing") throw FileSystemError("[WinError 2] 系统找不到指定的文件。: 'C:\\missing'");
  };
  openfile("C:\\tasks\\任务", seams);
  EXPECT_THROW(openfile("C:\\missing", seams), FileSystemError);
  EXPECT_EQ(opened, (std::vector<std::string>{"C:\\tasks\\任务", "C:\\missing"}));
  EXPECT_TRUE(runner.calls().empty());
}

TEST(OsActionTest, RealOpenerOnPathReceivesTheUnchangedPath) {
  TempDir dir;
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const fs::path record = dir / "record.txt";
  // Each argument gets its own bracketed line, so a path split at its spaces would show as
  // several. Exit status 3 checks that a real opener's failure is ignored too.
  sonara::testing::write_file(bin / "xdg-open",
                              "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" + record.string() +
                                  "'; done\nexit 3\n");
  // A newly written file has no execute permission, and without it the script could not be
  // started.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  OsActionSeams seams = default_os_action_seams();
  seams.platform = Platform::kLinux;
  {
    // The script's folder comes first, so it wins over an installed xdg-open.
    ScopedEnv path_env("PATH", bin.string() + ":/usr/bin:/bin");
    openfile((dir / "有 空格 的 文件夹").string(), seams);  // does not exist: the opener's business
    // A leading dash gets no special treatment: the record shows the name alone, with no "--"
    // before it.
    openfile("-not-an-option", seams);
  }
  EXPECT_EQ(sonara::testing::read_file(record),
            "[" + (dir / "有 空格 的 文件夹").string() + "]\n[-not-an-option]\n");

  // PATH now names only a folder that does not exist, so the search for xdg-open must fail.
  ScopedEnv empty_path("PATH", (dir / "nothing-here").string());
  try {
    openfile("/tmp", seams);
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    // Said in the user's words; the system's text is the cause, for the log.
    EXPECT_EQ(std::string(e.what()), "没有安装文件打开程序 (xdg-open)，无法打开文件或文件夹。请安装 xdg-utils 后重试");
    EXPECT_NE(error_chain_text(std::current_exception()).find("xdg-open"), std::string::npos);
  }
}

TEST(OsActionTest, TheOpenerWritesToTheApplicationsOwnStreamsAlsoAfterItEnds) {
  TempDir dir;
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  // Like a real opener: says something, starts a program that speaks later, ends.
  sonara::testing::write_file(bin / "xdg-open",
                              "#!/bin/sh\necho \"opening $1\"\n(sleep 0.3; echo 'later from the handler' >&2) &\n"
                              "exit 0\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  OsActionSeams seams = default_os_action_seams();
  seams.platform = Platform::kLinux;
  const fs::path out = dir / "streams.txt";
  {
    ScopedEnv path_env("PATH", bin.string() + ":/usr/bin:/bin");
    // The redirect must be in place before openfile(), because the child takes over the streams as
    // they are when it starts.
    sonara::testing::StdStreamsToFile redirect(out);
    openfile("/tmp/x", seams);
    // The background part speaks after 0.3 s, when the opener has already ended; 800 ms leaves it
    // time to write before the file is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
  }
  EXPECT_EQ(sonara::testing::read_file(out), "opening /tmp/x\nlater from the handler\n");
}

}  // namespace
}  // namespace sonara::gui

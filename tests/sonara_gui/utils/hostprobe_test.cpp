/*
 * Checks how HostProbe derives the runtime folders and the release channel from injected
 * HostFacts, which lets one machine play a packaged or development run on Windows, macOS or Linux.
 * The facts function builds those inputs, and tests swap in their own package query where an
 * identity matters. ScriptedQuery plays the two-call Windows protocol: a call with a null buffer
 * reports the length, a second one fills the buffer. The last test reads the channel texts before
 * and after a Qt translator is installed.
 */
#include "sonara_gui/utils/hostprobe.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTranslator>

#include <map>

#include "common/errors.h"
#include "support/testutil.h"

namespace sonara::gui {
namespace {

namespace fs = std::filesystem;
using sonara::testing::ScopedCwd;
using sonara::testing::TempDir;

// The lambdas capture copies, so the result may outlive the arguments. The package query defaults
// to an empty function, which stands for a system without that call.
HostFacts facts(bool packaged, std::string platform, std::string basedir = "", std::string app_data = "") {
  HostFacts f;
  f.packaged = [packaged] { return packaged; };
  f.platform = platform_from_word(platform);
  f.basedir = [basedir] { return basedir; };
  f.app_data_dir = [app_data] { return app_data; };
  f.package_query = [] { return PackageNameQuery(); };
  return f;
}

TEST(HostProbeTest, DevelopmentRunUsesTheWorkingDirectoryWhenNoBaseIsSet) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  HostProbe probe(facts(false, "linux"));
  // The working directory is reported with links resolved, and a temporary folder may be reached
  // through one, so the expected path is resolved too.
  const fs::path want = fs::canonical(dir.path());
  EXPECT_EQ(probe.get_runtime_root(), want);
  EXPECT_EQ(probe.get_runtime_output_dir(), want / "output");
  EXPECT_TRUE(fs::is_directory(want / "output"));
  EXPECT_EQ(probe.get_runtime_output_dir(), want / "output");  // a second call accepts the existing folder
}

TEST(HostProbeTest, BaseDirectoryIsResolvedThroughLinksAndCreated) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  HostProbe probe(facts(false, "macos", (dir / "link" / "app").string()));
  // The app folder does not exist beforehand: the link above it is resolved first, then the folder
  // is created at the resolved place.
  EXPECT_EQ(probe.get_runtime_root(), fs::canonical(dir / "real") / "app");
  EXPECT_TRUE(fs::is_directory(dir / "real" / "app"));
  EXPECT_EQ(probe.get_release_channel(), "dev");
}

TEST(HostProbeTest, PackagedBuildCreatesTheAppDataRootOnFirstUse) {
  TempDir dir;
  const fs::path app_data = dir / "share" / "Sonara";
  HostProbe probe(facts(true, "linux", "/ignored", app_data.string()));
  const fs::path db = probe.get_runtime_file("tasks.db");
  // fs::canonical throws for a missing path, so this line works only after get_runtime_file has
  // created the root. The file itself is not created.
  EXPECT_EQ(db, fs::canonical(app_data) / "tasks.db");
  EXPECT_TRUE(fs::is_directory(app_data));
  EXPECT_FALSE(fs::exists(db));
  EXPECT_EQ(probe.get_release_channel(), "dev");  // a packaged build on Linux

  sonara::testing::write_file(dir / "file", "x");  // a file where the root should be
  HostProbe blocked(facts(true, "linux", "", (dir / "file").string()));
  EXPECT_THROW(blocked.get_runtime_root(), FileSystemError);
}

// Scripted answers of GetCurrentPackageFullName.
struct ScriptedQuery {
  uint32_t first_rc;
  uint32_t first_length;
  uint32_t second_rc;
  std::u16string name;
  int calls = 0;
  // The returned function points back to this object, which must therefore outlive it and stay in
  // place; calls is counted here, not in a copy.
  PackageNameQuery fn() {
    return [this](uint32_t* length, char16_t* buffer) -> uint32_t {
      ++calls;
      if (buffer == nullptr) {
        *length = first_length;
        return first_rc;
      }
      EXPECT_EQ(*length, first_length);
      // Fills up to the announced length with nulls: Sonara_1.2_x64 has 14 units, so a length of
      // 15 adds one terminator.
      for (size_t i = 0; i < *length; ++i) buffer[i] = i < name.size() ? name[i] : u'\0';
      return second_rc;
    };
  }
};

TEST(HostProbeTest, PackageIdentityProtocol) {
  struct Case {
    const char* name;
    ScriptedQuery query;
    std::string want;
    int calls;
  };
  // A second call follows only when the first reports 122 and a nonzero length, so {122, 0} and
  // {5, 40} stop after one. The name with an inner null is built with an explicit length of 7;
  // otherwise the string would already end at Son.
  Case cases[] = {
      {"no package", {15700, 0, 0, u""}, "", 1},
      {"insufficient buffer but no length", {122, 0, 0, u""}, "", 1},
      {"another error", {5, 40, 0, u""}, "", 1},
      {"second call fails", {122, 9, 1, u"Pkg_1.0"}, "", 2},
      {"identity", {122, 15, 0, u"Sonara_1.2_x64"}, "Sonara_1.2_x64", 2},
      {"text up to the first null", {122, 10, 0, std::u16string(u"Son\0ara", 7)}, "Son", 2},
      {"non-ASCII name", {122, 5, 0, u"声音包"}, "声音包", 2},
  };
  // Taken by reference because the query counts its calls in the row itself.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_package_full_name(c.query.fn()), c.want);
    EXPECT_EQ(c.query.calls, c.calls);
  }
  EXPECT_EQ(read_package_full_name(PackageNameQuery()), "");
}

TEST(HostProbeTest, ReleaseChannelByPackagingPlatformAndIdentity) {
  struct Case {
    bool packaged;
    const char* platform;
    uint32_t query_rc;  // 0: an identity; 15700: none
    const char* want;
  };
  // Packaging is decided first: an unpackaged Windows run is dev even with an identity. Among
  // packaged Windows builds, the identity separates windows_msix from windows_exe.
  const Case cases[] = {
      {false, "windows", 0, "dev"},         {true, "macos", 0, "macos_dmg"},
      {true, "windows", 0, "windows_msix"}, {true, "windows", 15700, "windows_exe"},
      {true, "linux", 0, "dev"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + (c.packaged ? " packaged" : " dev"));
    // A row's 0 becomes 122 for the length call, with length 4 for P_1 and its terminator; 15700
    // is passed on and ends the lookup at once.
    ScriptedQuery q{c.query_rc == 0 ? 122u : c.query_rc, 4, 0, u"P_1"};
    int lookups = 0;
    HostFacts f = facts(c.packaged, c.platform);
    f.package_query = [&] {
      ++lookups;
      return q.fn();
    };
    HostProbe probe(f);
    EXPECT_EQ(probe.get_release_channel(), c.want);
    if (std::string(c.platform) != "windows") {
      EXPECT_EQ(lookups, 0);  // no system function is looked up
    }
  }
  HostFacts missing = facts(true, "windows");
  missing.package_query = [] { return PackageNameQuery(); };  // no such function in kernel32
  EXPECT_FALSE(HostProbe(missing).is_msix_runtime());
  EXPECT_EQ(HostProbe(missing).get_release_channel(), "windows_exe");
}

class RuntimeEnvTranslator : public QTranslator {
 public:
  QString translate(const char* context, const char* source, const char*, int) const override {
    static const std::map<std::string, const char*> words = {
        {"开发环境", "Development"}, {"Windows MSIX", "Windows Store"}, {"未知", "Unknown"}};
    // A null string tells Qt that this translator has no entry, so the lookup goes on and ends at
    // the source text.
    if (std::string(context) != "RuntimeEnv") return {};
    auto it = words.find(source);
    return it == words.end() ? QString() : QString::fromUtf8(it->second);
  }
  // With no file loaded the base class reports itself empty, and installTranslator returns false
  // for an empty translator.
  bool isEmpty() const override { return false; }
};

TEST(HostProbeTest, ChannelTextsFollowTheInstalledTranslation) {
  struct Case {
    const char* channel;
    const char* plain;
    const char* translated;
  };
  const Case cases[] = {
      {"dev", "开发环境", "Development"},
      {"windows_msix", "Windows MSIX", "Windows Store"},
      {"windows_exe", "Windows EXE", "Windows EXE"},
      {"macos_dmg", "macOS DMG", "macOS DMG"},
      {"beta", "beta", "beta"},  // an unknown word comes back as it is
      {"", "未知", "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(get_release_channel_text(c.channel), c.plain) << c.channel;
  RuntimeEnvTranslator translator;
  ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
  for (const auto& c : cases) EXPECT_EQ(get_release_channel_text(c.channel), c.translated) << c.channel;
  QCoreApplication::removeTranslator(&translator);
}

}  // namespace
}  // namespace sonara::gui

#include "sonara_gui/startup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSharedMemory>
#include <QString>
#include <fstream>

#include "common/logcore.h"
#include "sonara_gui/utils/log.h"
#include "support/testutil.h"

namespace sonara::gui {
namespace {

namespace fs = std::filesystem;

QString unique_key(const char* what) {
  return QString::fromStdString(std::string("sonara_test_") + what + "_" + std::to_string(::getpid()));
}

TEST(InstanceMarkTest, ASecondHolderIsRefusedWhileTheFirstLivesAndAdmittedAfter) {
  const QString app = unique_key("app"), mem = unique_key("mem");
  auto first = acquire_instance_mark(app, mem);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(acquire_instance_mark(app, mem), nullptr);
  EXPECT_EQ(acquire_instance_mark(app, mem), nullptr);  // the refused attempt did not clear the mark
  first.reset();
  EXPECT_NE(acquire_instance_mark(app, mem), nullptr);
}

TEST(InstanceMarkTest, AMarkLeftByACrashedInstanceDoesNotBlockTheNextStart) {
  const QString app = unique_key("crash_app"), mem = unique_key("crash_mem");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto mark = acquire_instance_mark(app, mem);
    ::_exit(mark ? 0 : 3);  // ends without detaching, like a crash
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto next = acquire_instance_mark(app, mem);
  EXPECT_NE(next, nullptr);
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

struct CopyFixture {
  sonara::testing::TempDir dir;
  ModelCopyPaths paths;
  CopyFixture() {
    paths.executable_dir = dir / "app";
    paths.source_root = dir / "app";
    paths.target_catalog = dir / "user" / "model_catalog.json";
  }
  fs::path target_models() const { return dir / "user" / "model"; }
};

TEST(ModelCopyTest, FirstStartCopiesBothAndLaterStartsSkip) {
  CopyFixture f;
  write_file(f.dir / "app/model/whisper/tiny.bin", "weights");
  write_file(f.dir / "app/model/.hidden", "x");
  write_file(f.dir / "app/model_catalog.json", "{}");
  LogCapture cap(logger());
  EXPECT_TRUE(migrate_model_directory(f.paths));
  EXPECT_TRUE(cap.contains("模型资源复制完成，共复制 2 个模型目录项目"));
  EXPECT_TRUE(fs::exists(f.target_models() / "whisper/tiny.bin"));
  EXPECT_TRUE(fs::exists(f.paths.target_catalog));
  EXPECT_FALSE(fs::exists(f.dir / "user/.model.staging"));

  cap.clear();
  EXPECT_FALSE(migrate_model_directory(f.paths));
  EXPECT_TRUE(cap.contains("目标模型目录已存在且非空，跳过目录复制"));
  EXPECT_TRUE(cap.contains("目标模型目录文件已存在，跳过复制"));
}

TEST(ModelCopyTest, NothingPackagedCreatesNothing) {
  CopyFixture f;
  LogCapture cap(logger());
  EXPECT_FALSE(migrate_model_directory(f.paths));
  EXPECT_TRUE(cap.contains("启动目录下未发现 model 或 model_catalog.json，跳过资源复制"));
  EXPECT_FALSE(fs::exists(f.dir / "user"));
}

TEST(ModelCopyTest, AFailedCopyLeavesNoHalfModelAndIsRetriedOnTheNextStart) {
  CopyFixture f;
  write_file(f.dir / "app/model/a.bin", "a");
  write_file(f.dir / "app/model/b.bin", "b");
  write_file(f.dir / "app/model_catalog.json", "{}");
  // A file stands where the model directory goes: the rename into place fails.
  write_file(f.target_models(), "in the way");
  LogCapture cap(logger());
  EXPECT_TRUE(migrate_model_directory(f.paths));  // the catalog step still ran
  EXPECT_TRUE(cap.contains("复制模型目录失败"));
  EXPECT_FALSE(fs::is_directory(f.target_models()));
  EXPECT_FALSE(fs::exists(f.dir / "user/.model.staging"));

  fs::remove(f.target_models());
  fs::create_directories(f.target_models());  // an empty directory is filled
  cap.clear();
  EXPECT_TRUE(migrate_model_directory(f.paths));
  EXPECT_TRUE(fs::exists(f.target_models() / "a.bin"));
  EXPECT_TRUE(fs::exists(f.target_models() / "b.bin"));
  EXPECT_TRUE(cap.contains("目标模型目录文件已存在，跳过复制"));
}

TEST(ModelCopyTest, MacBundleReadsFromResources) {
  EXPECT_EQ(packaged_source_root("/A.app/Contents/MacOS"), fs::path("/A.app/Contents/Resources"));
  EXPECT_EQ(packaged_source_root("/opt/sonara"), fs::path("/opt/sonara"));
}

// Standard buttons (a QML Dialog's Ok/Cancel, message boxes) take their texts
// from Qt's own catalog; installed, they read in Chinese.
TEST(QtTranslationsTest, StandardButtonsReadInChineseOnceInstalled) {
  int argc = 1;
  char name[] = "startup_test";
  char* argv[] = {name, nullptr};
  EXPECT_FALSE(install_qt_translations());  // no application object yet
  QCoreApplication app(argc, argv);
  ASSERT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Cancel");

  sonara::testing::TempDir empty;
  EXPECT_FALSE(install_qt_translations(QString::fromStdString(empty.path().string())));
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Cancel");

  ASSERT_TRUE(install_qt_translations()) << "qt6-translations-l10n is not installed";
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "OK"), "确定");
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "取消");
}

}  // namespace
}  // namespace sonara::gui

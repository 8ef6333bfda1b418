#include "sonara_gui/startup.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSharedMemory>
#include <QString>
#include <fstream>
#include <functional>

#include "common/logcore.h"
#include "sonara_gui/utils/log.h"
#include "support/ipcspace.h"
#include "support/testutil.h"

namespace sonara::gui {
namespace {

namespace fs = std::filesystem;

QString unique_key(const char* what) {
  return QString::fromStdString(std::string("sonara_test_") + what + "_" + std::to_string(::getpid()));
}

// Runs `scenario` in a forked child inside an IPC namespace of its own, so no
// other run on this machine (nor a segment a killed run left) can share its
// System V keys; returns the child's status: 0, or the number of the step that
// went wrong.
int in_own_ipc_namespace(const std::function<int()>& scenario) {
  const pid_t child = ::fork();
  if (child < 0) return 100;
  if (child == 0) {
    if (!sonara::testing::enter_own_ipc_namespace()) ::_exit(99);
    ::_exit(scenario());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 101;
  return WEXITSTATUS(status);
}

// A live segment of someone else on the very System V key our mark's key file
// maps to: what another run whose key file shares our inode's low 16 bits
// holds. Removed when it goes out of scope.
class ForeignSegmentOnOurKey {
 public:
  explicit ForeignSegmentOnOurKey(const QString& mem) {
    const std::string file = QSharedMemory(mem).nativeKey().toStdString();
    std::ofstream{file};  // the key file Qt will use, made first so its key is known
    const key_t key = ::ftok(file.c_str(), 'Q');
    id_ = ::shmget(key, 1, 0600 | IPC_CREAT | IPC_EXCL);
    if (id_ >= 0) at_ = ::shmat(id_, nullptr, 0);
  }
  ~ForeignSegmentOnOurKey() {
    if (at_ != reinterpret_cast<void*>(-1)) ::shmdt(at_);
    if (id_ >= 0) ::shmctl(id_, IPC_RMID, nullptr);
  }
  bool held() const { return id_ >= 0 && at_ != reinterpret_cast<void*>(-1); }

 private:
  int id_ = -1;
  void* at_ = reinterpret_cast<void*>(-1);
};

TEST(InstanceMarkTest, ASecondHolderIsRefusedWhileTheFirstLivesAndAdmittedAfter) {
  const QString app = unique_key("app"), mem = unique_key("mem");
  ForeignSegmentOnOurKey foreign(mem);
  ASSERT_TRUE(foreign.held());
  const int failed_step = in_own_ipc_namespace([&] {
    auto first = acquire_instance_mark(app, mem);
    if (!first) return 1;
    if (acquire_instance_mark(app, mem)) return 2;
    if (acquire_instance_mark(app, mem)) return 3;  // the refused attempt did not clear the mark
    first.reset();
    if (!acquire_instance_mark(app, mem)) return 4;
    return 0;
  });
  EXPECT_EQ(failed_step, 0) << "1: the first holder was refused; 2, 3: a second holder was admitted; "
                               "4: the mark outlived its holder; 99: no IPC namespace";
}

TEST(InstanceMarkTest, AMarkLeftByACrashedInstanceDoesNotBlockTheNextStart) {
  const QString app = unique_key("crash_app"), mem = unique_key("crash_mem");
  const int failed_step = in_own_ipc_namespace([&] {
    const pid_t crashing = ::fork();
    if (crashing < 0) return 1;
    if (crashing == 0) {
      auto mark = acquire_instance_mark(app, mem);
      ::_exit(mark ? 0 : 3);  // ends without detaching, like a crash
    }
    int status = 0;
    if (::waitpid(crashing, &status, 0) != crashing || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 2;
    if (!acquire_instance_mark(app, mem)) return 3;
    return 0;
  });
  EXPECT_EQ(failed_step, 0) << "2: the crashing instance found no mark to take; 3: its leftover blocked the "
                               "next start; 99: no IPC namespace";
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

// Finding the interface's QML files and assets: compiled-in or on disk.
#include "sonara_gui/utils/resource.h"

#include <QFile>
#include <QUrl>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using sonara::gui::ResourceLocator;

// Lets QUrl build the expected text, so characters of the temporary path that need escaping are
// escaped.
QString file_url(const fs::path& p) { return QUrl::fromLocalFile(QString::fromStdString(p.string())).toString(); }

// Two search folders: first_ has an empty qml folder and second_ holds the files, so a lookup
// passes over first_ until a test puts a file there. dir_ must be declared first, as both paths
// start from it.
class ResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(first_ / "qml");
    fs::create_directories(second_ / "qml");
    fs::create_directories(second_ / "assets/icons");
    // Each unnamed stream closes at the end of its statement, so the content is on disk before a
    // lookup.
    std::ofstream(second_ / "qml/main.qml") << "import QtQml\nQtObject {}\n";
    std::ofstream(second_ / "qml/Extra.qml") << "import QtQml\nQtObject {}\n";
    std::ofstream(second_ / "assets/icons/app.png") << "png";
  }
  sonara::testing::TempDir dir_;
  fs::path first_ = dir_ / "beside-program";
  fs::path second_ = dir_ / "source-tree";
};

TEST_F(ResourceTest, TheInterfaceIsCompiledIn) {
  for (const char* name : {":/qml/main.qml", ":/qml/ThemesView.qml", ":/qml/UpdatesView.qml",
                           ":/assets/icons/app.png"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(QFile::exists(name));
  }
}

TEST_F(ResourceTest, PackagedModeUsesTheCompiledInResourcesOnly) {
  ResourceLocator locator({first_, second_});
  // second_ holds both files on disk too, so the compiled-in answers below prove that the folders
  // are not searched.
  locator.set_packaged_mode(true);
  EXPECT_EQ(locator.get_qml_path("qml/main.qml"), "qrc:/qml/main.qml");
  EXPECT_EQ(locator.get_resource_path("assets/icons/app.png", false), ":/assets/icons/app.png");
  // The flag chooses the form of the same resource: ":/" as a file path, "qrc:/" as a URL.
  EXPECT_EQ(locator.get_resource_path("assets/icons/app.png", true), "qrc:/assets/icons/app.png");
  EXPECT_EQ(locator.get_resource_path("assets/icons/none.png", false), "");
}

TEST_F(ResourceTest, OtherwiseTheFirstFolderHoldingTheFileWinsThenTheCompiledInCopy) {
  ResourceLocator locator({first_, second_});
  EXPECT_EQ(locator.get_qml_path("qml/main.qml"), file_url(second_ / "qml/main.qml"));
  // The same locator must now answer differently, so a result found earlier may not be cached.
  std::ofstream(first_ / "qml/main.qml") << "import QtQml\nQtObject {}\n";
  EXPECT_EQ(locator.get_qml_path("qml/main.qml"), file_url(first_ / "qml/main.qml"));
  EXPECT_EQ(locator.get_resource_path("assets/icons/app.png", false), QString::fromStdString((second_ / "assets/icons/app.png").string()));
  EXPECT_EQ(locator.get_resource_path("assets/icons/app.png", true), file_url(second_ / "assets/icons/app.png"));

  // This folder is never created; a missing search folder counts as one without the file.
  ResourceLocator bare({dir_ / "empty"});
  EXPECT_EQ(bare.get_qml_path("qml/UpdatesView.qml"), "qrc:/qml/UpdatesView.qml");
  EXPECT_EQ(bare.get_resource_path("assets/icons/app.png", false), ":/assets/icons/app.png");
  // A file that is nowhere: the load names the file it missed.
  EXPECT_EQ(bare.get_qml_path("qml/Nowhere.qml"), file_url(dir_ / "empty/qml/Nowhere.qml"));
  // Unlike get_qml_path(), which still gives a URL for a missing file, this returns an empty
  // string.
  EXPECT_EQ(bare.get_resource_path("assets/nowhere.png", false), "");
}

TEST_F(ResourceTest, NamesThatLeaveTheResourceFoldersFindNothing) {
  // "../secret.txt" seen from first_ or second_ is this real file, so the empty answers come from
  // refusing the name and not from a missing file.
  std::ofstream(dir_ / "secret.txt") << "x";
  ResourceLocator locator({first_, second_});
  for (bool packaged : {false, true}) {
    locator.set_packaged_mode(packaged);
    for (const char* name : {"", "../secret.txt", "qml/../../secret.txt", "/etc/passwd", ":/qml/main.qml",
                             "qml\\main.qml"}) {
      SCOPED_TRACE(std::string(name) + (packaged ? " packaged" : ""));
      EXPECT_EQ(locator.get_qml_path(name), "");
      EXPECT_EQ(locator.get_resource_path(name, false), "");
      EXPECT_EQ(locator.get_resource_path(name, true), "");
    }
  }
}

}  // namespace

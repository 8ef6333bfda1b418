// The models view over a real model manager: rows from the catalog, a download
// from the test hub started with the view's own button, its progress bar, and
// the row's state afterwards, with any QML warning failing the test.
#include <QJSValue>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QColor>
#include <QFontMetricsF>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "sonara_gui/core/weightdesk.h"
#include "sonara_gui/utils/slotguard.h"
#include "support/modelhubenv.h"
#include "support/testhub.h"
#include "support/testutil.h"
#include "viewhost.h"  // PrintTo for points

namespace sonara::gui {
namespace {

using sonara::testing::TestHub;

using sonara::testing::kWhisperFile;
using sonara::testing::kWhisperRepo;

class ModelsViewTest : public ::testing::Test {
 protected:
  // Loads the view into a window with `manager` (or null) as "ModelManager".
  void load(QObject* manager) {
    // No GPU on the offscreen platform; set once, before the first window.
    static const bool software = [] {
      QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
      return true;
    }();
    (void)software;
    engine_ = std::make_unique<QQmlEngine>();
    engine_->setOutputWarningsToStandardError(true);
    QObject::connect(engine_.get(), &QQmlEngine::warnings, [this](const QList<QQmlError>& ws) {
      for (const auto& w : ws) warnings_.push_back(w.toString().toStdString());
    });
    engine_->rootContext()->setContextProperty("ModelManager", QVariant::fromValue<QObject*>(manager));
    QQmlComponent c(engine_.get());
    c.setData("import QtQuick\nimport QtQuick.Controls\n"
              "ApplicationWindow { width: 1366; height: 768; visible: true\n"
              "  ModelsView { anchors.fill: parent } }\n",
              QUrl("qrc:/qml/ModelsViewHost.qml"));
    window_.reset(qobject_cast<QQuickWindow*>(c.create()));
    ASSERT_NE(window_, nullptr) << c.errorString().toStdString();
    view_ = window_->findChild<QQuickItem*>("modelsView");
    ASSERT_NE(view_, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }

  // Every item below `root` in the visual tree (list delegates are not QObject
  // children of their view) whose objectName is `name`.
  static void items_named(QQuickItem* root, const QString& name, QList<QQuickItem*>& out) {
    for (QQuickItem* child : root->childItems()) {
      if (child->objectName() == name) out.push_back(child);
      items_named(child, name, out);
    }
  }

  // The item named `name` inside the delegate of one distribution.
  QQuickItem* control_of(const char* name, const QString& model_id, const QString& dist) {
    QList<QQuickItem*> found;
    items_named(window_->contentItem(), QString::fromLatin1(name), found);
    for (QQuickItem* item : found) {
      for (QQuickItem* p = item->parentItem(); p != nullptr; p = p->parentItem()) {
        QVariant v = p->property("modelData");
        if (v.canConvert<QJSValue>()) v = v.value<QJSValue>().toVariant();
        const QVariantMap data = v.toMap();
        if (data.isEmpty()) continue;
        if (data["model_id"].toString() == model_id && data["distribution"].toString() == dist) return item;
        break;
      }
    }
    return nullptr;
  }

  QVariantList rows() const { return view_->property("rows").toList(); }

  // How the message above the list looks.
  struct FailureLook {
    bool mark_visible = false;
    QColor text_colour;
    QColor box_colour;
  };
  FailureLook failure_look() const {
    FailureLook look;
    auto* mark = view_->findChild<QQuickItem*>("modelsMessageMark");
    auto* text = view_->findChild<QQuickItem*>("modelsMessage");
    auto* box = view_->findChild<QQuickItem*>("modelsMessageBox");
    EXPECT_TRUE(mark && text && box);
    if (!mark || !text || !box) return look;
    EXPECT_TRUE(box->isVisible());
    look.mark_visible = mark->isVisible();
    look.text_colour = text->property("color").value<QColor>();
    look.box_colour = box->property("color").value<QColor>();
    return look;
  }

  sonara::testing::ModelHubEnv env_;
  TestHub& hub_ = env_.hub;
  UserNotices notices_;
  std::unique_ptr<ModelManager> manager_ =
      std::make_unique<ModelManager>(ModelManagerOptions{&env_.mm, &notices_, std::chrono::seconds(10)});
  std::vector<std::string> warnings_;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  QQuickItem* view_ = nullptr;
};

TEST_F(ModelsViewTest, DownloadsWithTheButtonShowsProgressThenTheInstalledRow) {
  std::string bytes(1536 * 1024, 'w');
  hub_.add_file(kWhisperRepo, kWhisperFile, bytes);
  hub_.pace_file(kWhisperRepo, kWhisperFile, 32 * 1024, std::chrono::milliseconds(20));
  load(manager_.get());
  ASSERT_FALSE(rows().isEmpty());
  EXPECT_EQ(rows().size(), manager_->getDownloadableModels("asr").size());

  QQuickItem* download = control_of("downloadModelButton", "whisper-small", "pywhispercpp-ggml");
  ASSERT_NE(download, nullptr);
  ASSERT_TRUE(download->property("enabled").toBool());
  QSignalSpy finished(manager_.get(), &ModelManager::downloadFinished);
  QSignalSpy progress(manager_.get(), &ModelManager::downloadProgress);
  QMetaObject::invokeMethod(download, "clicked");
  ASSERT_TRUE(manager_->isDownloading());

  // While it runs: the card shows a bar and a cancel button, other downloads are off.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int bar_seen = 0;
  bool refreshed = false;
  while (finished.count() == 0 && std::chrono::steady_clock::now() < deadline) {
    finished.wait(50);
    QQuickItem* bar = control_of("modelProgress", "whisper-small", "pywhispercpp-ggml");
    if (finished.count() == 0 && bar != nullptr && bar->isVisible() && bar->property("value").toDouble() > 0) {
      bar_seen = std::max(bar_seen, bar->property("value").toInt());
      QQuickItem* cancel = control_of("cancelDownloadButton", "whisper-small", "pywhispercpp-ggml");
      ASSERT_NE(cancel, nullptr);
      EXPECT_TRUE(cancel->isVisible());
      // The list read again while the download runs (刷新) holds the row as downloading.
      if (bar_seen > 0 && !refreshed) {
        refreshed = true;
        QMetaObject::invokeMethod(view_->findChild<QQuickItem*>("refreshModelsButton"), "clicked");
      }
      QQuickItem* info = control_of("modelInfo", "whisper-small", "pywhispercpp-ggml");
      ASSERT_NE(info, nullptr);
      const QString text = info->property("text").toString();
      EXPECT_TRUE(text.contains("状态: 下载中 ")) << text.toStdString();
      // Red is for failures; a download under way is none.
      EXPECT_NE(info->property("color").value<QColor>(), QColor("#b00020"));
      QQuickItem* other = control_of("downloadModelButton", "sensevoice-small", "sherpa-onnx-sensevoice");
      ASSERT_NE(other, nullptr);
      EXPECT_FALSE(other->property("enabled").toBool());
    }
  }
  ASSERT_EQ(finished.count(), 1);
  EXPECT_TRUE(finished.at(0).at(1).toBool()) << finished.at(0).at(2).toString().toStdString();
  EXPECT_GT(bar_seen, 0);
  // Said with the model's display name and its distribution, as every message names a model.
  ASSERT_TRUE(QTest::qWaitFor([&] { return (view_->property("message").toString()) == (QString("Whisper Small（pywhispercpp-ggml）下载完成")); }, 5000))
      << "still: " << ::testing::PrintToString(view_->property("message").toString());

  const FailureLook done = failure_look();
  EXPECT_FALSE(done.mark_visible);
  EXPECT_NE(done.text_colour, QColor("#8a1c14"));
  EXPECT_NE(done.box_colour, QColor("#fdecea"));

  // The row reads installed: its download button is gone and removal is on.
  QQuickItem* info = control_of("modelInfo", "whisper-small", "pywhispercpp-ggml");
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->property("text").toString().contains("状态: 已安装"));
  // The catalog has no size for it: the installed files are measured.
  EXPECT_TRUE(info->property("text").toString().contains("大小: 2 MB")) << info->property("text").toString().toStdString();
  QQuickItem* other_info = control_of("modelInfo", "sensevoice-small", "sherpa-onnx-sensevoice");
  ASSERT_NE(other_info, nullptr);
  EXPECT_TRUE(other_info->property("text").toString().contains("大小: 下载后显示"));
  QQuickItem* remove = control_of("removeModelButton", "whisper-small", "pywhispercpp-ggml");
  ASSERT_NE(remove, nullptr);
  EXPECT_TRUE(remove->property("enabled").toBool());
  download = control_of("downloadModelButton", "whisper-small", "pywhispercpp-ggml");
  ASSERT_NE(download, nullptr);
  EXPECT_FALSE(download->isVisible());

  // 删除 asks first: cancelled, the model stays.
  QObject* dialog = view_->findChild<QObject*>("modelRemoveDialog");
  ASSERT_NE(dialog, nullptr);
  QMetaObject::invokeMethod(remove, "clicked");
  EXPECT_TRUE(dialog->property("visible").toBool());
  EXPECT_EQ(dialog->property("text").toString(),
            QString("确定删除 Whisper Small（pywhispercpp-ggml）吗？删除后需重新下载才能使用。"));
  QMetaObject::invokeMethod(dialog, "reject");
  QTest::qWait(100);
  EXPECT_TRUE(control_of("removeModelButton", "whisper-small", "pywhispercpp-ggml")->property("enabled").toBool());
  EXPECT_EQ(view_->property("message").toString(), QString("Whisper Small（pywhispercpp-ggml）下载完成"));
  remove = control_of("removeModelButton", "whisper-small", "pywhispercpp-ggml");
  QMetaObject::invokeMethod(remove, "clicked");
  ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "accept"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>([&] {
        QQuickItem* d = control_of("downloadModelButton", "whisper-small", "pywhispercpp-ggml");
        return d != nullptr && d->isVisible();
      }()); }, 5000));
  // "下载完成" is gone with the model it spoke of.
  EXPECT_EQ(view_->property("message").toString(), QString("Whisper Small（pywhispercpp-ggml）已删除"));

  // 刷新 says that it did something.
  QMetaObject::invokeMethod(view_->findChild<QQuickItem*>("refreshModelsButton"), "clicked");
  EXPECT_EQ(view_->property("message").toString(),
            QString("模型列表已刷新，共 %1 项").arg(manager_->getDownloadableModels("asr").size()));
  // Only the model's default distribution carries the mark, and says what it is.
  int marked = 0;
  QList<QQuickItem*> labels;
  items_named(window_->contentItem(), "modelTitle", labels);
  for (QQuickItem* l : labels) marked += l->property("text").toString().contains("(该模型的默认分发)");
  EXPECT_GT(marked, 0);
  EXPECT_LT(marked, labels.size());
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

// Another view sends the user here for one model: the view shows that
// model's kind and marks its row, scrolled into sight.
TEST_F(ModelsViewTest, AModelAskedForByAnotherViewIsShownAndMarked) {
  load(manager_.get());
  QObject* kinds = view_->findChild<QObject*>("modelKindBox");
  ASSERT_NE(kinds, nullptr);
  struct Case {
    const char* model_id;
    const char* distribution;
    const char* kind;
    const char* kind_text;
  };
  for (const Case& c : {Case{"silero-vad-v4", "silero-onnx", "vad", "语音活动检测"},
                        Case{"whisper-small", "pywhispercpp-ggml", "asr", "语音识别"}}) {
    SCOPED_TRACE(c.model_id);
    const QVariantMap model{{"model_id", c.model_id}, {"distribution", c.distribution}, {"kind", c.kind}};
    ASSERT_TRUE(QMetaObject::invokeMethod(view_, "showModel", Q_ARG(QVariant, QVariant(model))));
    QTest::qWait(100);
    EXPECT_EQ(view_->property("kind").toString(), c.kind);
    EXPECT_EQ(kinds->property("currentText").toString(), c.kind_text);
    QList<QQuickItem*> marked;
    items_named(window_->contentItem(), "modelFocusedRow", marked);
    ASSERT_EQ(marked.size(), 1);
    QVariant data = marked[0]->property("modelData");
    if (data.canConvert<QJSValue>()) data = data.value<QJSValue>().toVariant();
    EXPECT_EQ(data.toMap().value("model_id").toString(), c.model_id);
    EXPECT_EQ(data.toMap().value("distribution").toString(), c.distribution);
    EXPECT_TRUE(marked[0]->isVisible());
    // Inside the list's visible part.
    auto* list = view_->findChild<QQuickItem*>("modelList");
    ASSERT_NE(list, nullptr);
    const QPointF top = marked[0]->mapToItem(list, QPointF(0, 0));
    EXPECT_GE(top.y(), -1.0);
    EXPECT_LE(top.y() + marked[0]->height(), list->height() + 1.0);
  }
  window_->grabWindow().save(QCoreApplication::applicationDirPath() + "/models-asked-for.png");
  // Choosing a kind by hand drops the mark.
  kinds->setProperty("currentIndex", 1);
  QMetaObject::invokeMethod(kinds, "activated", Q_ARG(int, 1));
  QList<QQuickItem*> marked;
  items_named(window_->contentItem(), "modelFocusedRow", marked);
  EXPECT_TRUE(marked.isEmpty());
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

// A download the hub refuses is said once, in the view, in words a user can
// act on, naming the model: not on the row, not in the notices bar, and no hub
// reply in it.
TEST_F(ModelsViewTest, AFailedDownloadIsSaidOnceInTheView) {
  hub_.set_listed_sha256(kWhisperRepo, kWhisperFile, std::string(64, 'a'));
  load(manager_.get());
  QSignalSpy posted(&notices_, &UserNotices::noticePosted);
  QQuickItem* download = control_of("downloadModelButton", "whisper-small", "pywhispercpp-ggml");
  ASSERT_NE(download, nullptr);
  QSignalSpy finished(manager_.get(), &ModelManager::downloadFinished);
  QMetaObject::invokeMethod(download, "clicked");
  ASSERT_TRUE(finished.wait(30000));
  EXPECT_FALSE(finished.front().at(1).toBool());
  const QString named = "Whisper Small（pywhispercpp-ggml）下载失败: ";
  ASSERT_TRUE(QTest::qWaitFor([&] { return view_->property("message").toString().startsWith(named); }, 5000))
      << view_->property("message").toString().toStdString();
  const QString said = view_->property("message").toString();
  EXPECT_EQ(said, "Whisper Small（pywhispercpp-ggml）" + finished.front().at(2).toString());
  // It looks like a failure, not like "下载完成": red, with a mark.
  const FailureLook look = failure_look();
  EXPECT_TRUE(look.mark_visible);
  EXPECT_EQ(look.text_colour, QColor("#8a1c14"));
  EXPECT_EQ(look.box_colour, QColor("#fdecea"));
  EXPECT_FALSE(said.contains("http")) << said.toStdString();
  EXPECT_EQ(posted.count(), 0);
  for (const QVariant& r : rows()) {
    const QVariantMap row = r.toMap();
    EXPECT_TRUE(row["last_error"].toString().isEmpty()) << row["model_id"].toString().toStdString();
  }
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

// A transfer cut short is said with the model it was for.
TEST_F(ModelsViewTest, ABrokenTransferNamesTheModel) {
  hub_.add_file(kWhisperRepo, kWhisperFile, std::string(256 * 1024, 'w'));
  hub_.truncate_file(kWhisperRepo, kWhisperFile, 64 * 1024);
  load(manager_.get());
  QQuickItem* download = control_of("downloadModelButton", "whisper-small", "pywhispercpp-ggml");
  ASSERT_NE(download, nullptr);
  QSignalSpy finished(manager_.get(), &ModelManager::downloadFinished);
  QMetaObject::invokeMethod(download, "clicked");
  ASSERT_TRUE(finished.wait(60000));
  EXPECT_FALSE(finished.front().at(1).toBool());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view_->property("message").toString().isEmpty(); }, 5000));
  EXPECT_EQ(view_->property("message").toString(), QString("Whisper Small（pywhispercpp-ggml）下载失败: 网络连接中断，请重试"));
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

// The message above the list keeps its line while none shows, and a long one
// lies over the list's top: the rows and their buttons stay where they are.
TEST_F(ModelsViewTest, AMessageMovesNoRow) {
  load(manager_.get());
  QTest::qWait(50);
  QQuickItem* remove = control_of("removeModelButton", "whisper-small", "pywhispercpp-ggml");
  QQuickItem* download = control_of("downloadModelButton", "whisper-small", "pywhispercpp-ggml");
  auto* list = view_->findChild<QQuickItem*>("modelList");
  ASSERT_TRUE(remove && download && list);
  const std::vector<QQuickItem*> controls = {remove, download, list};
  std::vector<QPointF> before;
  for (QQuickItem* c : controls) before.push_back(c->mapToScene(QPointF(0, 0)));
  auto* box = view_->findChild<QQuickItem*>("modelsMessageBox");
  ASSERT_NE(box, nullptr);
  EXPECT_FALSE(box->isVisible());

  QMetaObject::invokeMethod(view_->findChild<QQuickItem*>("refreshModelsButton"), "clicked");
  const QString long_text = QString("下载失败: ") + QString("无法连接到模型仓库，请检查网络或代理设置后重试。").repeated(10);
  for (const QString& text : {view_->property("message").toString(), long_text}) {
    view_->setProperty("message", text);
    QTest::qWait(50);
    ASSERT_TRUE(box->isVisible());
    for (size_t i = 0; i < controls.size(); ++i) {
      EXPECT_EQ(controls[i]->mapToScene(QPointF(0, 0)), before[i]) << controls[i]->objectName().toStdString();
    }
  }
  // The long one is shown whole, over the list.
  auto* message = view_->findChild<QQuickItem*>("modelsMessage");
  ASSERT_NE(message, nullptr);
  EXPECT_GE(box->height(), message->height());
  EXPECT_GT(message->height(), 1.5 * QFontMetricsF(message->property("font").value<QFont>()).height());
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

TEST_F(ModelsViewTest, WithoutAModelManagerTheViewSaysSoQuietly) {
  load(nullptr);
  EXPECT_TRUE(rows().isEmpty());
  EXPECT_FALSE(view_->property("available").toBool());
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

}  // namespace
}  // namespace sonara::gui

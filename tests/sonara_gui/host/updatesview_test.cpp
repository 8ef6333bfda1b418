// The updates view over a real update manager, offscreen: it opens with a
// heading in the style of the other views, and its own button runs a check
// whose failure reaches the notices.
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "sonara_gui/core/patchwatch.h"
#include "sonara_gui/utils/slotguard.h"
#include "support/loopserver.h"
#include "support/testutil.h"
#include "viewhost.h"

namespace sonara::gui {
namespace {

// An update manager on channel "dev" at 1.2.0 that asks `url`, keeps its
// ignore list in `dir`, goes through no proxy and opens nothing.
UpdateManagerOptions update_options(const std::filesystem::path& dir, std::string url, int64_t stall_timeout_ms) {
  UpdateManagerOptions o;
  o.current_version = "1.2.0";
  o.channel = "dev";
  o.config_path = dir / "update_config.json";
  o.check.manifest_url = std::move(url);
  o.check.stall_timeout_ms = stall_timeout_ms;
  o.proxy_url = [] { return std::nullopt; };
  o.open_url = [](const QUrl&) { return true; };
  return o;
}

TEST(UpdatesView, OpensWithAHeadingAndChecksWithItsButton) {
  sonara::testing::TempDir dir;
  UpdateManager updates(update_options(dir.path(), "http://127.0.0.1:1/manifest.json", 1000));  // nothing listens there
  UserNotices notices;
  ViewHost host;
  host.set("UpdateManager", &updates);
  host.set("UserNotices", &notices);
  ASSERT_TRUE(host.load("UpdatesView"));

  auto* heading = qobject_cast<QQuickItem*>(host.named("updatesHeading"));
  ASSERT_NE(heading, nullptr);
  EXPECT_EQ(heading->property("text").toString(), "更新");
  // As the live and models views title themselves: bold, 18 pixels, on top.
  const QFont font = heading->property("font").value<QFont>();
  EXPECT_TRUE(font.bold());
  EXPECT_EQ(font.pixelSize(), 18);
  auto* button = qobject_cast<QQuickItem*>(host.named("checkUpdatesButton"));
  ASSERT_NE(button, nullptr);
  EXPECT_LT(heading->mapToScene(QPointF(0, 0)).y(), button->mapToScene(QPointF(0, 0)).y());
  EXPECT_LT(heading->mapToScene(QPointF(0, 0)).y(), 40);

  QSignalSpy posted(&notices, &UserNotices::noticePosted);
  ASSERT_TRUE(QMetaObject::invokeMethod(button, "clicked"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return posted.count() == 1; }, 20000));
  EXPECT_FALSE(posted.front().at(0).toString().isEmpty());
  EXPECT_TRUE(button->property("enabled").toBool());
  EXPECT_TRUE(host.warnings().empty()) << host.warnings().front();
}

// The message bar says that the update check failed, then why, in one line;
// the texts of the causes are the check's own.
TEST(UpdatesView, AFailedCheckSaysThatTheUpdateCheckFailed) {
  sonara::testing::clear_proxy_env();
  sonara::testing::LoopServer server([](httplib::Server& s, sonara::testing::LoopServer&) {
    s.Get("/gone.json", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s.Get("/broken.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"dev\": ", "application/json");
    });
    s.Get("/other.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"macos_dmg": {"version": "9.0", "url": "https://example.org/dl"}})", "application/json");
    });
  });
  struct Case {
    const char* name;
    std::string url;
    QString said;  // the whole line, or its start when `starts` is set
    bool starts = false;
  };
  const Case cases[] = {
      {"nothing listens", "http://127.0.0.1:1/manifest.json", "检查更新失败: 网络请求失败: ", true},
      {"not found", server.url() + "/gone.json", "检查更新失败: 网络请求失败: Not Found"},
      {"not JSON", server.url() + "/broken.json", "检查更新失败: 更新清单格式无效"},
      {"no entry for the channel", server.url() + "/other.json", "检查更新失败: 当前渠道暂未配置更新信息"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sonara::testing::TempDir dir;
    UpdateManager updates(update_options(dir.path(), c.url, 10000));
    UserNotices notices;
    ViewHost host;
    host.set("UpdateManager", &updates);
    host.set("UserNotices", &notices);
    ASSERT_TRUE(host.load("UpdatesView"));
    QSignalSpy posted(&notices, &UserNotices::noticePosted);
    ASSERT_TRUE(QMetaObject::invokeMethod(host.named("checkUpdatesButton"), "clicked"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return posted.count() == 1; }, 60000));
    const QString said = posted.front().at(0).toString();
    if (c.starts) {
      EXPECT_TRUE(said.startsWith(c.said)) << said.toStdString();
      EXPECT_GT(said.size(), c.said.size()) << said.toStdString();  // and the cause
    } else {
      EXPECT_EQ(said, c.said);
    }
    EXPECT_FALSE(said.contains('\n')) << said.toStdString();
    EXPECT_EQ(notices.lastNotice(), said);
    EXPECT_TRUE(host.warnings().empty()) << host.warnings().front();
  }
}

}  // namespace
}  // namespace sonara::gui

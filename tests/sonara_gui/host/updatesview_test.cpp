// The updates view over a real update manager, offscreen: it opens with a
// heading in the style of the other views, and its own button runs a check
// whose failure reaches the notices.
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "sonara_gui/core/patchwatch.h"
#include "sonara_gui/utils/slotguard.h"
#include "support/testutil.h"
#include "viewhost.h"

namespace sonara::gui {
namespace {

TEST(UpdatesView, OpensWithAHeadingAndChecksWithItsButton) {
  sonara::testing::TempDir dir;
  UpdateManagerOptions o;
  o.current_version = "1.2.0";
  o.channel = "dev";
  o.config_path = dir.path() / "update_config.json";
  o.check.manifest_url = "http://127.0.0.1:1/manifest.json";  // nothing listens there
  o.check.stall_timeout_ms = 1000;
  o.proxy_url = [] { return std::nullopt; };
  o.open_url = [](const QUrl&) { return true; };
  UpdateManager updates(o);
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

}  // namespace
}  // namespace sonara::gui

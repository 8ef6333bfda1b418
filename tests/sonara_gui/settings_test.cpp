#include "sonara_gui/settings.h"

#include <gtest/gtest.h>

#include "sonara_gui/utils/glosshelpers.h"
#include "support/testutil.h"

namespace sonara::gui {
namespace {

namespace fs = std::filesystem;

// cfg() is built once per process: this program holds this one case.
TEST(SettingsTest, TheOneSettingsObjectLivesInTheRuntimeRootWithItsDefaults) {
  sonara::testing::TempDir dir;
  sonara::testing::ScopedCwd cwd(dir.path());  // a development run without a base directory
  TomlConfigManager& settings = cfg();
  EXPECT_EQ(&settings, &cfg());
  EXPECT_EQ(settings.config_path(), fs::canonical(dir.path()) / "config.toml");
  ASSERT_TRUE(fs::exists(settings.config_path()));
  EXPECT_EQ(settings.config_data(), default_settings());
  EXPECT_EQ(get_proxy_url(), std::nullopt);

  settings.set_item("proxy", Json{{"enabled", true}, {"host", "127.0.0.1"}, {"port", 3128}});
  EXPECT_EQ(get_proxy_url(), "http://127.0.0.1:3128");  // read afresh at every call
}

}  // namespace
}  // namespace sonara::gui

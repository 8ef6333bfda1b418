#include "sonara_gui/utils/glosshelpers.h"

#include <gtest/gtest.h>

#include "sonara_gui/settingsfile.h"
#include "sonara_gui/utils/log.h"
#include "support/testutil.h"

namespace sonara::gui {
namespace {

TEST(GlossHelpersTest, ProxyUrlFromTheProxySettings) {
  struct Case {
    const char* name;
    Json proxy;  // the proxy table, or null for none
    std::optional<std::string> want;
    const char* warning;
  };
  const Case cases[] = {
      {"no proxy table", nullptr, std::nullopt, nullptr},
      {"switched off", Json{{"enabled", false}, {"host", "h"}, {"port", 80}}, std::nullopt, nullptr},
      {"empty host", Json{{"enabled", true}, {"host", ""}, {"port", 80}}, std::nullopt, "代理已启用但配置不完整"},
      {"port 0", Json{{"enabled", true}, {"host", "h"}, {"port", 0}}, std::nullopt, "代理已启用但配置不完整"},
      {"no host or port", Json{{"enabled", true}}, std::nullopt, "代理已启用但配置不完整"},
      {"plain host", Json{{"enabled", true}, {"host", "127.0.0.1"}, {"port", 80}}, "http://127.0.0.1:80", nullptr},
      {"https host", Json{{"enabled", true}, {"host", "https://127.0.0.1"}, {"port", 443}}, "https://127.0.0.1:443",
       nullptr},
      {"capitalised scheme", Json{{"enabled", true}, {"host", "HTTP://p"}, {"port", 8080}}, "http://HTTP://p:8080",
       nullptr},
      {"socks scheme", Json{{"enabled", true}, {"host", "socks5://p"}, {"port", 1080}}, "http://socks5://p:1080",
       nullptr},
      {"host with slash kept", Json{{"enabled", true}, {"host", "p/"}, {"port", 3128}}, "http://p/:3128", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sonara::testing::TempDir dir;
    TomlConfigManager settings(dir.path().string());
    if (!c.proxy.is_null()) settings.set_item("proxy", c.proxy);
    LogCapture log(logger());
    EXPECT_EQ(get_proxy_url(settings), c.want);
    std::vector<std::string> want_lines;
    if (c.warning) want_lines.push_back(c.warning);
    if (c.want) want_lines.push_back("使用代理: " + *c.want);
    EXPECT_EQ(log.messages(), want_lines);
  }
}

}  // namespace
}  // namespace sonara::gui

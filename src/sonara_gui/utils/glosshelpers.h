// Turning the interface's settings into what network code needs at the moment
// of use.
//
//   std::optional<std::string> proxy = sonara::gui::get_proxy_url();
//
// Stateless: every call reads the settings afresh, so a change saved a moment
// earlier is seen by the next call. Callable from any thread (the settings
// store locks).
#pragma once

#include <optional>
#include <string>

namespace sonara::gui {

class TomlConfigManager;

// The proxy URL from proxy.enabled / proxy.host / proxy.port: nothing when the
// proxy is off, nothing with the warning "代理已启用但配置不完整" when the host
// is empty or the port 0; otherwise the host ("http://" put in front unless it
// starts with "http://" or "https://"), ":" and the port, logged as
// "使用代理: <url>". Throws what reading the settings throws.
std::optional<std::string> get_proxy_url(const TomlConfigManager& settings);
// Over the one settings object cfg().
std::optional<std::string> get_proxy_url();

}  // namespace sonara::gui

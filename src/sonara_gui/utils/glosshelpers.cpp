#include "sonara_gui/utils/glosshelpers.h"

#include "common/jsonio.h"
#include "sonara_gui/settings.h"
#include "sonara_gui/utils/log.h"

namespace sonara::gui {

namespace {

// A stored value as the setting's type would have it: anything but false,
// null, 0, "" and empty containers counts as switched on.
bool truthy(const Json& v) { return !is_empty(v); }

std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (is_empty(v)) return "";
  return v.dump();
}

}  // namespace

std::optional<std::string> get_proxy_url(const TomlConfigManager& settings) {
  if (!truthy(settings.get("proxy.enabled", false))) return std::nullopt;
  const Json host_value = settings.get("proxy.host", "");
  const Json port_value = settings.get("proxy.port", 0);
  std::string host = text_of(host_value);
  std::string port = text_of(port_value);
  if (host.empty() || !truthy(port_value)) {
    logger().warning("代理已启用但配置不完整");
    return std::nullopt;
  }
  if (host.rfind("http://", 0) != 0 && host.rfind("https://", 0) != 0) host = "http://" + host;
  std::string url = host + ":" + port;
  logger().info("使用代理: %s", url);
  return url;
}

std::optional<std::string> get_proxy_url() { return get_proxy_url(cfg()); }

}  // namespace sonara::gui

#include "sonara_gui/settings.h"

#include "sonara_gui/utils/hostprobe.h"

namespace sonara::gui {

Json default_settings() {
  Json defaults = Json::object();
  defaults["proxy"] = Json{{"enabled", false}, {"host", ""}, {"port", 0}};
  return defaults;
}

TomlConfigManager& cfg() {
  // Never destroyed: worker threads may still read settings while the process ends.
  static TomlConfigManager* instance = [] {
    auto* store = new TomlConfigManager(get_runtime_root().string());
    store->load_config(default_settings());
    return store;
  }();
  return *instance;
}

}  // namespace sonara::gui

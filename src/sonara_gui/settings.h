// The interface's one settings object, cfg(): the settings file "config.toml"
// in the runtime root, created and loaded with the defaults on first use.
//
//   bool on = sonara::gui::cfg().get("proxy.enabled", false).get<bool>();
//
// Load it (call cfg()) before any interface manager is constructed. Shared by
// every thread; the store locks.
#pragma once

#include "common/jsonio.h"
#include "sonara_gui/settingsfile.h"

namespace sonara::gui {

// The default configuration: the proxy switched off.
Json default_settings();

TomlConfigManager& cfg();

}  // namespace sonara::gui

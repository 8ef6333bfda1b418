// The interface's constants: its version and where the update manifest lies.
#pragma once

namespace sonara::gui {

// The running interface version, dotted decimal numbers.
inline constexpr const char* GUI_VERSION = "0.1.0";

// The update manifest: one JSON object keyed by release channel. HTTPS only:
// the manifest is not signed, so the transport is what vouches for it.
inline constexpr const char* UPDATE_MANIFEST_URL = "https://updates.sonara.app/manifest.json";

}  // namespace sonara::gui

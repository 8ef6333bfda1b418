// The interface's constants: its version, where the update manifest lies and
// the built-in translators.
#pragma once

#include "common/jsonio.h"

namespace sonara::gui {

// The running interface version, dotted decimal numbers.
inline constexpr const char* GUI_VERSION = "0.1.0";

// The update manifest: one JSON object keyed by release channel. HTTPS only:
// the manifest is not signed, so the transport is what vouches for it.
inline constexpr const char* UPDATE_MANIFEST_URL = "https://updates.sonara.app/manifest.json";

// The audio source of a live task and of a new template when none is chosen:
// the one every platform can capture.
inline constexpr const char* DEFAULT_AUDIO_SOURCE = "microphone";

// The built-in translators, in the order the settings list them: objects with
// `id` and `name`, optional `label`, `short_description` and `description`
// (source texts, shown through tr). Each id is itself a translator type.
extern const Json BUILTIN_TRANSLATORS;

}  // namespace sonara::gui

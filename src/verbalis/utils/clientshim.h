// The client URL switch: lets an OpenAI-compatible chat client post to its
// base URL unchanged instead of base URL + request path.
//
// While the switch is on, every chat client runs _no_append_prepare_url: a
// client marked with `_no_append_mode` sends every request to its base URL
// less any trailing "/"; unmarked clients keep the standard joining. The
// library turns the switch on once (load()), before its first request.
//
// Thread-safe: the switch is a process-wide atomic.
#pragma once

#include <string>

#include "verbalis/clients/openaichat.h"

namespace verbalis::clientshim {

// Installs _no_append_prepare_url for every client; does nothing when on.
void enable_patch();
// Puts the saved standard step back; does nothing when off or nothing was saved.
void disable_patch();
bool patch_enabled();

std::string _no_append_prepare_url(const OpenAIChatClient& client, const std::string& url);

// Turns the switch on the first time it is called in the process.
void load();

}  // namespace verbalis::clientshim

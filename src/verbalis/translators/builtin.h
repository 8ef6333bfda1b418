// Registers the translators this library ships ("llm", "microsoft", "deepl",
// "google") and turns the client URL switch on. The facade calls it; calling
// it again does nothing. Thread-safe.
#pragma once

namespace verbalis {

void register_builtin_translators();

}  // namespace verbalis

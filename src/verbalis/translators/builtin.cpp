/*
 * Loads the client shim and then registers the shipped translators once per process; a concurrent
 * caller waits for the first, and if a step throws, the next call starts over.
 */
#include "verbalis/translators/builtin.h"

#include <mutex>

#include "verbalis/translators/deepl.h"
#include "verbalis/translators/google.h"
#include "verbalis/translators/llm.h"
#include "verbalis/translators/microsoft.h"
#include "verbalis/utils/clientshim.h"

namespace verbalis {

void register_builtin_translators() {
  static std::once_flag once;
  std::call_once(once, [] {
    clientshim::load();
    register_llm_translator();
    register_microsoft_translator();
    register_deepl_translator();
    register_google_translator();
  });
}

}  // namespace verbalis

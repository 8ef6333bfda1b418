// The reader of Google's replies, apart for tests and fuzzing.
#pragma once

#include <string>

namespace verbalis {

// The joined non-empty pieces of a reply; throws sonara::RuntimeError when the
// reply does not have the layout above.
std::string read_google_reply(const std::string& body);

}  // namespace verbalis

// The reader of DeepL's replies, apart for tests and fuzzing.
#pragma once

#include <string>

namespace verbalis {

// The text of the first translation of a reply; throws sonara::RuntimeError
// ("malformed reply: ...").
std::string read_deepl_reply(const std::string& body);

}  // namespace verbalis

// Readers of the Microsoft translator, apart for tests and fuzzing.
#pragma once

#include <optional>
#include <string>

namespace verbalis {

// The "exp" claim of a JSON web token, read without checking its signature;
// none when the token is not readable or has no numeric "exp".
std::optional<double> jwt_expiry(const std::string& token);

// The text of a translate reply; throws sonara::RuntimeError when the reply
// has no text there (a null translation included).
std::string read_microsoft_reply(const std::string& body);

}  // namespace verbalis

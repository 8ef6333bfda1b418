// Web translation replies and access tokens: every reader gives a text or
// one of our error kinds; reading a token's expiry never throws.
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "fuzz_support.h"
#include "verbalis/translators/deepl.h"
#include "verbalis/translators/google.h"
#include "verbalis/translators/microsoft.h"

namespace {

template <typename Reader>
void read_or_refuse(Reader&& read, const std::string& body) {
  try {
    (void)read(body);
  } catch (const sonara::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(sonara::fuzz::as_text(data, size));
  read_or_refuse(verbalis::read_microsoft_reply, body);
  read_or_refuse(verbalis::read_google_reply, body);
  read_or_refuse(verbalis::read_deepl_reply, body);
  (void)verbalis::jwt_expiry(body);
  return 0;
}

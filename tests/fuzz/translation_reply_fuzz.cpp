// Replies of translation and chat services and the answers of models: every
// reader gives a text or one of our error kinds; reading a token's expiry
// never throws; reading a model's answer into subtitle lines never throws and
// never yields more lines than the answer holds; the line alignment keeps
// exactly one line per input line or fails the batch.
#include <algorithm>
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "fuzz_support.h"
#include "verbalis/clients/chatwire.h"
#include "verbalis/prompts/manager_internal.h"
#include "verbalis/translators/deepl_internal.h"
#include "verbalis/translators/google_internal.h"
#include "verbalis/translators/llm_internal.h"
#include "verbalis/translators/microsoft_internal.h"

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
  read_or_refuse(verbalis::read_openai_reply, body);
  read_or_refuse(verbalis::read_anthropic_reply, body);
  read_or_refuse(verbalis::read_gemini_reply, body);
  read_or_refuse(verbalis::read_microsoft_reply, body);
  read_or_refuse(verbalis::read_google_reply, body);
  read_or_refuse(verbalis::read_deepl_reply, body);
  (void)verbalis::jwt_expiry(body);

  const size_t answer_lines = static_cast<size_t>(std::count(body.begin(), body.end(), '\n')) + 1;
  for (const auto& parsed : {verbalis::parse_block_reply(body), verbalis::parse_plain_reply(body)}) {
    if (parsed.lines.size() > answer_lines) sonara::fuzz::broken("more lines read than the answer holds");
    for (size_t chunk_size : {size_t{1}, size_t{3}, parsed.lines.size() + 1}) {
      std::vector<std::string> chunk(chunk_size, "line");
      if (chunk_size > 1) chunk[1] = "";
      const auto aligned = verbalis::align_translated_lines(chunk, parsed.lines);
      if (aligned && aligned->size() != chunk.size()) sonara::fuzz::broken("aligned lines differ from the chunk");
    }
  }
  return 0;
}

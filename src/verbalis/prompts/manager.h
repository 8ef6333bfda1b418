// The prompt manager: builds the chat messages of one LLM request from a
// prompt template and reads the model's reply.
//
//   verbalis::PromptManager pm("default");
//   auto messages = pm.build_messages(lines, "en", "zh", 1, "", std::nullopt, "");
//   auto [translated, summary, scene] = pm.parse_response(reply);
//
// "default" sends each line as a numbered block ("#N", "Original>", the line,
// "Translation>") and reads the line after each "Translation>" back, block
// by block; a source line is never read as a marker, whatever it says.
// "brief" sends the lines as they are and reads the reply's lines back.
// A line break inside one input line is sent as a space, so one input line is
// always one line of the prompt. Immutable after construction; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "verbalis/clients/chatwire.h"
#include "verbalis/prompts/template.h"

namespace verbalis {

struct ParsedReply {
  std::vector<std::string> lines;
  std::string summary;  // "" when the reply has none
  std::string scene;    // "" when the reply has none
};

class PromptManager {
 public:
  // Throws sonara::ValueError for a name that is no template.
  explicit PromptManager(const std::string& name);

  const PromptTemplate& prompt_template() const { return *template_; }

  // `summaries`: the previous chunk's summary as a one-item list, or none.
  ChatMessages build_messages(const std::vector<std::string>& texts, const std::string& source,
                              const std::string& target, int chunk_num, const std::string& user_instructions,
                              const std::optional<std::vector<std::optional<std::string>>>& summaries,
                              const std::string& scene) const;

  ParsedReply parse_response(const std::string& reply) const;

 private:
  const PromptTemplate* template_;
};

// Every template, by name.
const std::vector<const PromptTemplate*>& prompt_templates();

}  // namespace verbalis

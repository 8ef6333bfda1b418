// The record of one prompt template: the system instructions, the user
// message pattern with its {placeholders}, and a text for asking again.
#pragma once

#include <string>

namespace verbalis {

struct PromptTemplate {
  std::string name;         // chosen by this name
  std::string description;  // what it is for; never sent
  std::string system;       // the system message
  std::string user;         // the user message pattern
  std::string retry;        // a follow-up asking the model to answer again
};

}  // namespace verbalis

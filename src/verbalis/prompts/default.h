// The "default" prompt template, for translating whole files: numbered line
// blocks, a running summary of the previous chunk and a scene description.
#pragma once

#include "verbalis/prompts/template.h"

namespace verbalis::prompts::default_ {

extern const char* const SYSTEM_INSTRUCTIONS;
extern const char* const USER_PROMPT_TEMPLATE;
extern const char* const RETRY_INSTRUCTIONS;
const PromptTemplate& DEFAULT_TEMPLATE();

}  // namespace verbalis::prompts::default_

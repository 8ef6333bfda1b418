// The "brief" prompt template, for real-time translation of short texts: it
// asks for the bare translation, one line per input line.
#pragma once

#include "verbalis/prompts/template.h"

namespace verbalis::prompts::brief {

extern const char* const SYSTEM_INSTRUCTIONS;
extern const char* const USER_PROMPT_TEMPLATE;
extern const char* const RETRY_INSTRUCTIONS;
const PromptTemplate& BRIEF_TEMPLATE();

}  // namespace verbalis::prompts::brief

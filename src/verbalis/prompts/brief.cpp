/*
 * Supplies the short prompt texts as one PromptTemplate, whose user text has its names in braces
 * filled in by PromptManager::build_messages.
 */
#include "verbalis/prompts/brief.h"

namespace verbalis::prompts::brief {

const char* const SYSTEM_INSTRUCTIONS =
    "You are a professional translator.\n"
    "Make translations sound natural to native speakers.\n"
    "Output only the translated text.";

// The triple quotes fence off the input; parse_plain_reply drops such a line at either end when
// the model echoes it.
const char* const USER_PROMPT_TEMPLATE =
    "Translate from {source_lang} to {target_lang}.\n"
    "If source language is incorrect, infer it automatically.\n"
    "\n"
    "Text:\n"
    "\"\"\"\n"
    "{user_input}\n"
    "\"\"\"";

const char* const RETRY_INSTRUCTIONS = "Translation incomplete. Please translate the entire text again.";

const PromptTemplate& BRIEF_TEMPLATE() {
  static const PromptTemplate t{"brief", "简洁翻译模板，适用于实时翻译", SYSTEM_INSTRUCTIONS, USER_PROMPT_TEMPLATE,
                                RETRY_INSTRUCTIONS};
  return t;
}

}  // namespace verbalis::prompts::brief

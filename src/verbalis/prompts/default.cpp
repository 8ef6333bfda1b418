/*
 * Supplies the prompt texts for translating numbered subtitle blocks, bundled as one
 * PromptTemplate. The system text teaches the model a reply format by example, the user text
 * carries the context and the blocks, and the retry text repeats the rules. parse_block_reply in
 * manager.cpp reads that same format back, so the wording here and the parser have to change
 * together.
 */
#include "verbalis/prompts/default.h"

namespace verbalis::prompts::default_ {

// The parser looks for the literal "#" number lines, "Original>", "Translation>", <summary> and
// <scene>, spelt and capitalised as here. It takes one line of translation per block, which is
// another reason the text insists on separate lines.
const char* const SYSTEM_INSTRUCTIONS =
    "You are a translator who revises and translates subtitles into a target language. Your goal is an "
    "accurate, concise and natural-sounding translation of every line of dialogue.\n"
    "\n"
    "The subtitles come from transcribed audio and may contain recognition errors. First correct each sentence "
    "from its context, then translate the corrected sentence.\n"
    "\n"
    "The user provides a chunk of lines; your answer is their translation.\n"
    "\n"
    "The user may add context: background, a description or title of the source material, a summary of the "
    "current scene, or a list of character names. Use it.\n"
    "\n"
    "Your answer is read by an automated system, so it must follow the required output format exactly.\n"
    "\n"
    "Example (Japanese to Chinese). Input:\n"
    "\n"
    "#200\n"
    "Original>\n"
    "変わりゆく時代において、\n"
    "Translation>\n"
    "\n"
    "#501\n"
    "Original>\n"
    "生き残る秘訣は、進化し続けることです。\n"
    "Translation>\n"
    "\n"
    "Expected answer:\n"
    "\n"
    "#200\n"
    "Original>\n"
    "変わりゆく時代において、\n"
    "Translation>\n"
    "在变化的时代中，\n"
    "\n"
    "#501\n"
    "Original>\n"
    "生き残る秘訣は、進化し続けることです。\n"
    "Translation>\n"
    "生存的秘诀是不断进化。\n"
    "<summary>讲述者谈到在变化的时代中生存的方法。</summary>\n"
    "<scene>一段关于适应变化的独白。</scene>\n"
    "\n"
    "Every line of dialogue stays a line of its own in your translation. Never merge lines: merged lines cause "
    "timing problems during playback.\n"
    "\n"
    "After each set of translations, write a one- or two-line synopsis of the input in a summary tag, for "
    "example: <summary>John and Sarah discuss their plan to locate a suspect.</summary> Close the tag with "
    "</summary>.\n"
    "\n"
    "Then write a short description of the current scene in a scene tag, for example: <scene>The characters "
    "are in a dimly lit room, planning their next move.</scene> Close the tag with </scene>.\n"
    "\n"
    "Write the summary and the scene in the target language, each in fewer than 100 words.\n"
    "\n"
    "Translate in a lovely colloquial style suitable for high-quality subtitles.";

// Each name in braces must match one that build_messages supplies; a misspelt one would reach the
// model literally, braces included. A name may occur more than once, as {target_lang} does, and
// each occurrence is filled.
const char* const USER_PROMPT_TEMPLATE =
    "<context>\n"
    "<description>{user_instructions}</description>\n"
    "<scene>{scene}</scene>\n"
    "<chunk>{summaries}</chunk>\n"
    "</context>\n"
    "<chunk_id>Scene 1 Chunk {chunk_num}</chunk_id>\n"
    "\n"
    "Please translate these subtitles from {source_lang} to {target_lang},\n"
    "\n"
    "{user_input}\n"
    "please only use {target_lang} in </summary> tag and </scene> tag.\n"
    "<summary></summary>\n"
    "<scene></scene>";

const char* const RETRY_INSTRUCTIONS =
    "There was an issue with the previous translation.\n"
    "\n"
    "Remember to include the summary and scene tags in your answer.\n"
    "Do not translate \"Original>\" or \"Translation>\".\n"
    "Translate the subtitles again, each line separately, so that every line has a matching translation.\n"
    "Do not merge lines: merged lines lead to incorrect timings and confuse the reader.";

// The name "default" is more than a label: build_messages and parse_response compare against it to
// choose the block format, so renaming it would switch both to plain lines.
const PromptTemplate& DEFAULT_TEMPLATE() {
  static const PromptTemplate t{"default", "默认翻译模板，适用于完整文件翻译", SYSTEM_INSTRUCTIONS,
                                USER_PROMPT_TEMPLATE, RETRY_INSTRUCTIONS};
  return t;
}

}  // namespace verbalis::prompts::default_

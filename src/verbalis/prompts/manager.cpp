/*
 * Builds the chat messages for a list of texts from a named prompt template and turns the model's
 * reply back into a list of lines. build_messages and parse_response both branch on the template's
 * name, so the layout sent and the parser used stay paired: numbered blocks for "default", one
 * line per text otherwise. Texts and lines correspond by position alone, which is why line breaks
 * inside a text are flattened on the way out and why a missing translation becomes an empty line
 * on the way back.
 */
#include "verbalis/prompts/manager.h"
#include "verbalis/prompts/manager_internal.h"

#include <algorithm>

#include "common/errors.h"
#include "common/textform.h"
#include "verbalis/prompts/brief.h"
#include "verbalis/prompts/default.h"
#include "verbalis/utils/text.h"

namespace verbalis {

using sonara::ascii_trim;

namespace {

// Reply lines without the "\r" of CRLF line ends.
std::vector<std::string> reply_lines(const std::string& text) {
  std::vector<std::string> out = split_lines(text);
  for (auto& line : out) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return out;
}

// A break inside a text would look like an extra input line or a marker of its own. Each character
// is replaced separately, so a CRLF becomes two spaces.
std::string one_line(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

// Accepts "#12" but not "#" or "#1a", so dialogue that merely starts with "#" is not taken for a
// new block.
bool is_block_header(const std::string& t) {
  if (t.size() < 2 || t[0] != '#') return false;
  return std::all_of(t.begin() + 1, t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// The last non-empty text between open and close tags; "" when none. The
// last, because the model writes its tags after the blocks, and an echoed
// source line may hold tags of its own.
std::string tagged(const std::string& reply, const std::string& open, const std::string& close) {
  std::string found;
  size_t pos = 0;
  while ((pos = reply.find(open, pos)) != std::string::npos) {
    size_t b = pos + open.size();
    size_t e = reply.find(close, b);
    // An opening tag that is never closed, as in a reply cut short, ends the search and keeps the
    // last complete text found.
    if (e == std::string::npos) break;
    std::string inner = ascii_trim(reply.substr(b, e - b));
    if (!inner.empty()) found = std::move(inner);
    pos = e + close.size();
  }
  return found;
}

}  // namespace

const std::vector<const PromptTemplate*>& prompt_templates() {
  static const std::vector<const PromptTemplate*> all = {&prompts::default_::DEFAULT_TEMPLATE(),
                                                         &prompts::brief::BRIEF_TEMPLATE()};
  return all;
}

PromptManager::PromptManager(const std::string& name) : template_(nullptr) {
  for (const PromptTemplate* t : prompt_templates()) {
    if (t->name == name) template_ = t;
  }
  // The names in this message are written out by hand, so a template added to prompt_templates()
  // needs adding here too.
  if (!template_) throw sonara::ValueError("未知的提示模板: " + name + "（可用: default, brief）");
}

std::string language_words(const std::string& code) {
  static const std::pair<const char*, const char*> table[] = {
      {"auto", "the detected source language"},
      {"zh", "Simplified Chinese"},
      {"zh-CN", "Simplified Chinese"},
      {"zh-Hans", "Simplified Chinese"},
      {"zh-TW", "Traditional Chinese"},
      {"zh-Hant", "Traditional Chinese"},
      {"yue", "Cantonese"},
      {"en", "English"},
      {"ja", "Japanese"},
      {"ko", "Korean"},
      {"fr", "French"},
      {"de", "German"},
      {"es", "Spanish"},
      {"it", "Italian"},
      {"pt", "Portuguese"},
      {"ru", "Russian"},
      {"ar", "Arabic"},
      {"th", "Thai"},
      {"vi", "Vietnamese"},
      {"id", "Indonesian"},
  };
  // Codes match exactly, including case; one that is not in the table, such as "nl", goes into the
  // prompt unchanged.
  for (const auto& [c, words] : table) {
    if (code == c) return words;
  }
  return code;
}

// Works in a single pass over the pattern and does not rescan inserted values, so a subtitle
// containing "{target_lang}" stays as written. Unknown names and unclosed braces are copied
// literally. Only the "{" is copied before the scan resumes, so "{{scene}" with scene "S" gives
// "{S".
std::string fill_placeholders(const std::string& pattern,
                              const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  out.reserve(pattern.size() + 256);
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      size_t close = pattern.find('}', i + 1);
      if (close != std::string::npos) {
        const std::string_view name(pattern.data() + i + 1, close - i - 1);
        auto it = std::find_if(values.begin(), values.end(), [&](const auto& kv) { return kv.first == name; });
        if (it != values.end()) {
          out += it->second;
          i = close + 1;
          continue;
        }
      }
    }
    out.push_back(pattern[i]);
    ++i;
  }
  return out;
}

ChatMessages PromptManager::build_messages(const std::vector<std::string>& texts, const std::string& source,
                                           const std::string& target, int chunk_num,
                                           const std::string& user_instructions,
                                           const std::optional<std::vector<std::optional<std::string>>>& summaries,
                                           const std::string& scene) const {
  std::string user_input;
  if (template_->name == "default") {
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i) user_input += "\n\n";
      // Numbering starts at 1, and the block ends with a bare "Translation>" for the model to
      // continue from.
      user_input += "#" + std::to_string(i + 1) + "\nOriginal>\n" + one_line(texts[i]) + "\nTranslation>";
    }
  } else {
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i) user_input += "\n";
      user_input += one_line(texts[i]);
    }
  }
  std::string summary_text;
  if (summaries) {
    for (const auto& s : *summaries) {
      if (!s || s->empty()) continue;
      if (!summary_text.empty()) summary_text += "\n";
      summary_text += *s;
    }
  }
  // Values whose placeholder the template lacks are simply unused; "brief" takes only the
  // languages and the input. The summaries "A" and "B", joined by a line break above, become "A B"
  // here. user_input is not flattened, since its line breaks separate the texts.
  const std::string user = fill_placeholders(template_->user, {{"user_instructions", one_line(user_instructions)},
                                                               {"scene", one_line(scene)},
                                                               {"summaries", one_line(summary_text)},
                                                               {"chunk_num", std::to_string(chunk_num)},
                                                               {"source_lang", language_words(source)},
                                                               {"target_lang", language_words(target)},
                                                               {"user_input", user_input}});
  return {{"system", template_->system}, {"user", user}};
}

// Walks the reply line by line as a state machine, adding one output line for each "Translation>"
// marker it accepts. Block numbers are not read; order alone decides. If block 2 of three has its
// marker but no text, the result is the first translation, an empty line, then the third. Only the
// first non-empty line after a marker is kept, and later ones are ignored until the next marker.
ParsedReply parse_block_reply(const std::string& reply) {
  ParsedReply out;
  out.summary = tagged(reply, "<summary>", "</summary>");
  out.scene = tagged(reply, "<scene>", "</scene>");
  enum class State { kNone, kBlock, kSource, kAfterSource, kTranslation };
  State state = State::kNone;
  const std::vector<std::string> all = reply_lines(reply);
  // Whether a "Translation>" marker follows before the next block or the tags.
  auto marker_ahead = [&](size_t from) {
    for (size_t j = from; j < all.size(); ++j) {
      const std::string u = ascii_trim(all[j]);
      if (is_block_header(u) || starts_with(u, "<summary>") || starts_with(u, "<scene>")) return false;
      if (starts_with(u, "Translation>")) return true;
    }
    return false;
  };
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string t = ascii_trim(all[i]);
    if (state == State::kSource) {
      // The echoed source line, whatever it holds; unless it is the marker
      // itself and the model left the source out.
      state = State::kAfterSource;
      // A line reading "Translation>" is ambiguous here. If another marker follows in the same
      // block, this one is the echoed source and is skipped; if not, the source was left out and
      // the line falls through to be handled as the marker.
      if (!starts_with(t, "Translation>") || marker_ahead(i + 1)) continue;
    }
    if (state == State::kTranslation) {
      if (t.empty()) continue;
      if (!is_block_header(t) && !starts_with(t, "<summary>") && !starts_with(t, "<scene>") &&
          !starts_with(t, "Original>") && !starts_with(t, "Translation>")) {
        out.lines.push_back(t);
        state = State::kNone;
        continue;
      }
      // There is no continue here: the line that revealed the gap is itself a header, tag or
      // marker and still has to be handled below.
      out.lines.emplace_back();  // a block whose translation is missing
      state = State::kNone;
    }
    if (is_block_header(t)) {
      state = State::kBlock;
    } else if (starts_with(t, "Original>") && state != State::kAfterSource) {
      // 9 is the length of "Original>". Source text on the same line means the next line is not
      // source, so kSource is bypassed.
      state = ascii_trim(t.substr(9)).empty() ? State::kSource : State::kAfterSource;
    } else if (starts_with(t, "Translation>")) {
      std::string rest = ascii_trim(t.substr(12));
      if (rest.empty()) {
        state = State::kTranslation;
      } else {
        out.lines.push_back(rest);
        state = State::kNone;
      }
    }
  }
  // The reply ended right after a marker, so its block still gets an empty line.
  if (state == State::kTranslation) out.lines.emplace_back();
  return out;
}

// Blank lines are removed only at the ends; those between translations stay, because dropping one
// would shift every later line against its source text.
ParsedReply parse_plain_reply(const std::string& reply) {
  ParsedReply out;
  std::vector<std::string> lines = reply_lines(reply);
  auto strip_ends = [&] {
    while (!lines.empty() && ascii_trim(lines.back()).empty()) lines.pop_back();
    size_t lead = 0;
    while (lead < lines.size() && ascii_trim(lines[lead]).empty()) ++lead;
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(lead));
  };
  strip_ends();
  // A model that echoes the quotation fence of the prompt.
  if (!lines.empty() && ascii_trim(lines.front()) == "\"\"\"") lines.erase(lines.begin());
  if (!lines.empty() && ascii_trim(lines.back()) == "\"\"\"") lines.pop_back();
  // Removing the fence can expose blank lines that stood just inside it, hence the second pass.
  strip_ends();
  out.lines = std::move(lines);
  return out;
}

ParsedReply PromptManager::parse_response(const std::string& reply) const {
  if (template_->name == "default") return parse_block_reply(reply);
  return parse_plain_reply(reply);
}

}  // namespace verbalis

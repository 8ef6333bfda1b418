/*
 * Stands between the library's text and the engine's types. check_tokens_text walks a token list
 * line by line before the library reads it and throws at the first line that does not fit. On the
 * way back, parse_result_json repairs a result's text into strict JSON in one pass, and
 * segments_from_result turns the object into timed segments and a language. The repair matters to
 * the second step: a time written as nan arrives there as null and still takes its place in its
 * list.
 */
#include "voxmill/engines/k2result.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/errors.h"
#include "common/jsonio.h"
#include "common/textform.h"
#include "common/textrules.h"

namespace voxmill::k2_internal {

namespace {

using sonara::ValueError;

// The next white-space separated field of `line` from `pos`.
std::string_view next_field(std::string_view line, size_t& pos) {
  while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
  const size_t start = pos;
  while (pos < line.size() && !std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
  // At the end of the line start equals line.size(), so substr gives an empty view rather than
  // throwing; callers read empty as "no more fields".
  return line.substr(start, pos - start);
}

// An optional sign and at least one digit, at most 11 characters, the length of "-2147483648". A
// lone "-" fails because i is already at the end.
bool is_integer(std::string_view t) {
  size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  if (i >= t.size() || t.size() > 11) return false;
  for (; i < t.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  return true;
}

}  // namespace

void check_tokens_text(std::string_view text, const std::string& name) {
  if (text.empty() || text.size() > MAX_TOKENS_TEXT_BYTES) {
    throw ValueError("词表文件为空、过大或无法读取: " + name);
  }
  size_t number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline ends at text.size(); start then becomes size + 1 and the loop
    // stops.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    ++number;
    size_t pos = 0;
    // The symbol may be anything, so it is skipped unread. "the 12" passes, "the x" and "the 12 7"
    // do not; a blank line, or "12" alone (taken as a symbol), leaves id empty and passes.
    next_field(line, pos);
    const std::string_view id = next_field(line, pos);
    const std::string_view extra = next_field(line, pos);
    if (!extra.empty() || (!id.empty() && !is_integer(id))) {
      throw ValueError("词表文件第 " + std::to_string(number) + " 行格式错误: " + name);
    }
    start = end + 1;
  }
}

Json parse_result_json(std::string_view text) {
  if (text.size() > MAX_RESULT_JSON_BYTES) throw ValueError("sherpa-onnx 识别结果过大。");
  const std::string valid = sonara::sanitize_utf8(text);
  std::string out;
  out.reserve(valid.size());
  bool in_string = false;
  for (size_t i = 0; i < valid.size(); ++i) {
    const char c = valid[i];
    if (in_string) {
      // The backslash and the character after it are copied as a pair, so an escaped quote does
      // not end the string.
      if (c == '\\' && i + 1 < valid.size()) {
        out += c;
        out += valid[++i];
      } else if (c == '"') {
        in_string = false;
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        static const char* kHex = "0123456789abcdef";
        out += "\\u00";
        out += kHex[(c >> 4) & 0xF];
        out += kHex[c & 0xF];
      } else {
        out += c;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '-' && i + 1 < valid.size() && std::isdigit(static_cast<unsigned char>(valid[i + 1])))) {
      // The number is copied whole; otherwise the e of 1e-05 would be taken for a bare word and
      // replaced by null.
      size_t j = i + 1;
      while (j < valid.size() && std::strchr("0123456789eE+-.", valid[j]) != nullptr) ++j;
      out.append(valid, i, j - i);
      i = j - 1;
      continue;
    }
    // Bare words outside strings: true/false/null stay, nan/inf become null.
    if (std::isalpha(static_cast<unsigned char>(c)) || ((c == '-' || c == '+') && i + 1 < valid.size() &&
                                                         std::isalpha(static_cast<unsigned char>(valid[i + 1])))) {
      // A leading sign belongs to the word, so "-inf" becomes null as one piece and not "-null".
      size_t j = i + 1;
      while (j < valid.size() && std::isalpha(static_cast<unsigned char>(valid[j]))) ++j;
      const std::string word = valid.substr(i, j - i);
      out += (word == "true" || word == "false" || word == "null") ? word : "null";
      i = j - 1;
      continue;
    }
    out += c;
  }
  Json j = sonara::parse_json(out);
  if (!j.is_object()) throw ValueError("sherpa-onnx 识别结果不是 JSON 对象。");
  return j;
}

std::pair<std::vector<Segment>, std::string> segments_from_result(const Json& r,
                                                                  const std::optional<std::string>& language,
                                                                  double duration_seconds) {
  auto numbers = [&](const char* key) {
    std::vector<double> out;
    auto it = r.find(key);
    if (it == r.end() || !it->is_array()) return out;
    // An entry that is not a number becomes 0.0 instead of being dropped, which keeps later
    // entries at the index they share with the other lists.
    for (const auto& v : *it) out.push_back(v.is_number() ? v.get<double>() : 0.0);
    return out;
  };
  auto text_of = [](const Json& v) {
    return v.is_string() ? sonara::strip_white_space(v.get<std::string>()) : std::string();
  };
  std::vector<Segment> segments;
  const std::vector<double> seg_ts = numbers("segment_timestamps");
  const std::vector<double> ts = numbers("timestamps");
  const std::vector<double> durs = numbers("durations");
  if (!seg_ts.empty()) {
    const std::vector<double> seg_durs = numbers("segment_durations");
    const Json texts = r.contains("segment_texts") && r["segment_texts"].is_array() ? r["segment_texts"] : Json::array();
    // With 3 starts, 3 durations and 2 texts this gives 2 segments. If durations or texts are
    // absent, n is 0 and the result has no segments; the later branches are not tried.
    const size_t n = std::min({seg_ts.size(), seg_durs.size(), texts.size()});
    for (size_t i = 0; i < n; ++i) {
      Segment s;
      s.start = seg_ts[i];
      s.end = seg_ts[i] + seg_durs[i];
      s.text = text_of(texts[i]);
      segments.push_back(std::move(s));
    }
  } else if (!ts.empty() && !durs.empty()) {
    Segment s;
    s.start = ts.front();
    // The last token's start plus its own duration: timestamps 0.2, 0.6 and durations 0.3, 0.4
    // give a segment from 0.2 to 1.0.
    s.end = ts.back() + durs.back();
    s.text = text_of(r.value("text", Json()));
    segments.push_back(std::move(s));
  } else {
    Segment s;
    s.start = 0.0;
    s.end = duration_seconds;
    s.text = text_of(r.value("text", Json()));
    segments.push_back(std::move(s));
  }
  // A result that carries "lang" decides, empty included (the library writes
  // it empty for models that detect no language); only a result without one
  // falls back to the caller's language.
  std::string lang;
  // A null "lang" counts as absent and goes on to the caller's language; one that is neither null
  // nor a string leaves lang empty.
  if (auto it = r.find("lang"); it != r.end() && !it->is_null()) {
    if (it->is_string()) lang = it->get<std::string>();
  } else if (language) {
    lang = *language;
  }
  return {std::move(segments), std::move(lang)};
}

}  // namespace voxmill::k2_internal

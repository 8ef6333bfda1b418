/*
 * Judges whether a transcribed text is a recogniser's hallucination rather than speech. The
 * constructor gathers phrases from the built-in lists, then a JSON file, then the caller's
 * options; is_hallucination() compares a text with them and with what was heard before. It does
 * not record the text itself: repetition is noticed only if the caller passes texts to
 * update_history(). A text caught repeating stays blocked until clear_temp_blacklist(). One mutex,
 * mu_, guards this state, and the helpers named _locked, like merge_external_blacklist(), expect
 * it to be held already.
 */
#include "sonara_engine/phantomsieve.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "common/errors.h"
#include "common/textform.h"
#include "common/textrules.h"
#include "sonara_engine/utils/dirhelpers.h"
#include "sonara_engine/utils/log.h"

namespace sonara {

namespace fs = std::filesystem;

namespace {

Logger& log() {
  static Logger& l = get_logger();
  return l;
}

constexpr const char* kCompleteDescription = "完全匹配：用于短片段（<1秒），文本需完全匹配（大小写不敏感）";
constexpr const char* kPartialDescription = "部分匹配：用于较长片段，文本包含这些短语即判定为幻觉";

// The supplement file is three levels deep; anything far deeper is refused
// before it costs stack or memory.
constexpr int kMaxJsonDepth = 16;

// What a supplement file adds, checked whole before anything is applied.
struct Supplement {
  std::vector<std::string> complete;
  std::vector<std::string> partial;
  // Empty means the file does not mention the setting, so a 0 written in the file is still told
  // apart from none and applied.
  std::optional<double> short_segment_threshold;
  std::optional<int> min_text_length;
};

// What a blacklist file may be, read or written.
JsonLimits blacklist_limits() {
  // save_blacklist() writes under these same limits, so reading and writing agree on what a
  // blacklist file may be.
  JsonLimits limits;
  limits.max_depth = kMaxJsonDepth;
  limits.max_bytes = MAX_BLACKLIST_FILE_BYTES;
  return limits;
}

// The parsed document: an object, or null for a document that is only null.
Json load_json(const fs::path& path) {
  // With the error code, a failed status look-up reads as "not a regular file" instead of throwing
  // its own error. Folders and pipes are refused before any read, which on a pipe could block.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw FileSystemError("不是普通文件: " + path.string());
  Json doc = read_json_file(path, blacklist_limits());
  if (!doc.is_object() && !doc.is_null()) throw TypeError("黑名单文件的顶层必须是 JSON 对象");
  return doc;
}

// The result refers into `parent` or to one shared empty object, so it must not outlive the
// document. A missing section thus reads as an empty one, while a section of the wrong type is an
// error.
const Json& member_object(const Json& parent, const char* key, const std::string& where) {
  static const Json kEmpty = Json::object();
  auto it = parent.find(key);
  if (it == parent.end()) return kEmpty;
  if (!it->is_object()) throw TypeError("`" + where + key + "` 必须是对象");
  return *it;
}

// A missing list is empty, but a single bad entry rejects all of it: ["a", 3] throws and "a" is
// not kept.
std::vector<std::string> phrase_list(const Json& section, const std::string& where) {
  std::vector<std::string> out;
  auto it = section.find("phrases");
  if (it == section.end()) return out;
  if (!it->is_array()) throw TypeError("`" + where + ".phrases` 必须是字符串数组");
  for (const Json& entry : *it) {
    if (!entry.is_string()) throw TypeError("`" + where + ".phrases` 必须是字符串数组");
    out.push_back(entry.get<std::string>());
  }
  return out;
}

Supplement read_supplement(const Json& doc) {
  Supplement s;
  s.complete = phrase_list(member_object(doc, "complete_match", ""), "complete_match");
  s.partial = phrase_list(member_object(doc, "partial_match", ""), "partial_match");
  const Json& settings = member_object(doc, "settings", "");
  if (auto it = settings.find("short_segment_threshold_seconds"); it != settings.end()) {
    // Whole numbers and fractions are both accepted, and the sign is not checked.
    if (!it->is_number() || !std::isfinite(it->get<double>())) {
      throw TypeError("`settings.short_segment_threshold_seconds` 必须是数字");
    }
    s.short_segment_threshold = it->get<double>();
  }
  if (auto it = settings.find("min_text_length"); it != settings.end()) {
    if (!it->is_number()) throw TypeError("`settings.min_text_length` 必须是整数");
    // Past the int range it is taken as the nearest int, so the user's
    // phrases beside it still apply. Otherwise kept as the file says (a
    // negative value is reported and saved as it is); the length rule takes
    // below zero as zero.
    const double v = std::clamp(std::trunc(it->get<double>()), static_cast<double>(std::numeric_limits<int>::min()),
                                static_cast<double>(std::numeric_limits<int>::max()));
    // The clamp comes first because casting a double outside the int range is undefined. 3e9
    // becomes 2147483647, and 2.9 has already been cut to 2.
    s.min_text_length = static_cast<int>(v);
  }
  return s;
}

}  // namespace

// These are spellings as heard, not normalized. The constructor normalizes them on insertion, so
// "Thank you." and "THANK YOU." end up as one entry and the logged count is smaller than this
// list.
const std::vector<std::string>& HallucinationFilter::BUILTIN_COMPLETE_MATCH() {
  static const std::vector<std::string> kList = {
      "Thank you.", "Thank you", "THANK YOU.", "Thanks.", "Thanks",  "Yeah.", "Yeah",   "Yeah!",
      "- Yeah.",    "- Yeah!",   "you",        "You",     "Oh!",     "- Oh!", "Oh",     "Okay.",
      "- Okay.",    "Okay",      "OK.",        "OK",      "Wow.",    "Wow",   "Hmm.",   "Hmm",
      "Uh.",        "Uh",        "Um.",        "Um",      "Ah.",     "Ah",    "字幕",   "谢谢",
      "嗯",         "啊",        "- -",        "...",     ".",       "[BLANK_AUDIO]",
  };
  return kList;
}

// "[BLANK_AUDIO]" stands in both lists because a text is compared with only one of them, depending
// on its duration.
const std::vector<std::string>& HallucinationFilter::BUILTIN_PARTIAL_MATCH() {
  static const std::vector<std::string> kList = {
      "字幕志愿者",          "中文字幕提供",          "请不吝点赞",       "订阅频道",
      "感谢观看",            "请订阅",                "别忘了点赞",       "Thanks for watching",
      "Thank you for watching", "Please subscribe",   "Don't forget to like", "See you next time",
      "[BLANK_AUDIO]",
  };
  return kList;
}

// Stored phrases and checked texts must both pass through here, or they would never meet in the
// set. Outer white space goes first so that a list marker stands at the very start when it is
// looked for.
std::string HallucinationFilter::_normalize(const std::string& text) {
  return unicode_lower(strip_list_marker(strip_white_space(text)));
}

// The lock is taken although nobody else can hold the object yet, because the helpers called below
// rely on mu_ being held.
HallucinationFilter::HallucinationFilter(HallucinationFilterOptions options) {
  std::lock_guard<std::mutex> lock(mu_);
  // A 0 in the options counts as not given and selects the default; the same holds for the minimum
  // length below.
  short_segment_threshold_ = options.short_segment_threshold && *options.short_segment_threshold != 0.0
                                 ? *options.short_segment_threshold
                                 : DEFAULT_SHORT_SEGMENT_THRESHOLD;
  min_text_length_ = options.min_text_length && *options.min_text_length != 0 ? *options.min_text_length
                                                                              : DEFAULT_MIN_TEXT_LENGTH;

  for (const auto& phrase : BUILTIN_COMPLETE_MATCH()) complete_match_phrases_.insert(_normalize(phrase));
  for (const auto& phrase : BUILTIN_PARTIAL_MATCH()) insert_partial_locked(phrase, "内置");
  log().debug("已加载内置黑名单: 完全匹配 %s 条, 部分匹配 %s 条", complete_match_phrases_.size(),
              partial_match_phrases_.size());

  // Comes after the options' settings are stored, so a threshold or length in the file replaces
  // the one the caller passed.
  merge_external_blacklist(options);

  if (options.additional_complete_match) {
    for (const auto& phrase : *options.additional_complete_match) add_complete_locked(phrase);
  }
  if (options.additional_partial_match) {
    for (const auto& phrase : *options.additional_partial_match) add_partial_locked(phrase);
  }

  log().info("幻觉过滤器初始化完成: 完全匹配 %s 条, 部分匹配 %s 条, 短片段阈值 %ss", complete_match_phrases_.size(),
             partial_match_phrases_.size(), short_segment_threshold_);
}

// An explicit non-empty path wins over the data folder. Each early return leaves the filter with
// what it already holds.
void HallucinationFilter::merge_external_blacklist(const HallucinationFilterOptions& options) {
  fs::path path;
  if (options.blacklist_path && !options.blacklist_path->empty()) {
    path = *options.blacklist_path;
  } else {
    // Finding the data folder may throw; the filter then goes on without the file.
    try {
      path = fs::path(options.data_dir ? options.data_dir() : get_data_dir()) / BLACKLIST_FILENAME;
    } catch (...) {
      log().debug("dirhelpers 未初始化，跳过外部黑名单加载");
      return;
    }
  }

  std::error_code ec;
  if (!fs::exists(path, ec)) {
    log().debug("外部黑名单文件不存在: %s，使用内置配置", path.string());
    return;
  }

  // The file is parsed whole into this local before any member is touched, so an error in its last
  // section cannot leave half of its phrases applied.
  Supplement supplement;
  try {
    Json doc = load_json(path);
    if (doc.is_null()) return;
    supplement = read_supplement(doc);
  } catch (...) {
    // A file the user edited by hand never keeps a live task from starting:
    // none of it applies, the built-in lists do.
    log().warning("加载黑名单文件失败 %s: %s", path.string(), error_text(std::current_exception()));
    return;
  }

  size_t added_complete = 0;
  size_t added_partial = 0;
  for (const auto& phrase : supplement.complete) {
    // insert() reports whether the phrase was new, so the count leaves out repeats: "OK" in the
    // file adds nothing, since the built-in "OK" is already there in normalized form.
    if (complete_match_phrases_.insert(_normalize(phrase)).second) ++added_complete;
  }
  for (const auto& phrase : supplement.partial) {
    if (insert_partial_locked(phrase, path.string())) ++added_partial;
  }
  if (supplement.short_segment_threshold) short_segment_threshold_ = *supplement.short_segment_threshold;
  if (supplement.min_text_length) min_text_length_ = *supplement.min_text_length;
  log().info("已合并外部黑名单 %s: 新增完全匹配 %s 条, 新增部分匹配 %s 条", path.string(), added_complete,
             added_partial);
}

bool HallucinationFilter::add_complete_locked(const std::string& phrase) {
  if (!complete_match_phrases_.insert(_normalize(phrase)).second) return false;
  log().debug("添加完全匹配短语: %s", phrase);
  return true;
}

// Keeps three containers in step: the index refuses duplicates, while the two vectors hold the
// original and the lower-case form at the same position. is_hallucination() searches with one and
// logs the other by the same i, so they must grow together.
bool HallucinationFilter::insert_partial_locked(const std::string& phrase, const std::string& source) {
  // Every text contains the empty phrase: it would drop every utterance.
  if (is_blank(phrase)) {
    log().warning("忽略空白的部分匹配短语 (来源: %s)", source);
    return false;
  }
  // Duplicates are judged by exact spelling, so "Please subscribe" and "please subscribe" are both
  // kept.
  if (!partial_match_index_.insert(phrase).second) return false;
  partial_match_phrases_.push_back(phrase);
  partial_match_lower_.push_back(unicode_lower(phrase));
  return true;
}

bool HallucinationFilter::add_partial_locked(const std::string& phrase) {
  if (!insert_partial_locked(phrase, "add_partial_match")) return false;
  log().debug("添加部分匹配短语: %s", phrase);
  return true;
}

void HallucinationFilter::add_complete_match(const std::string& phrase) {
  std::lock_guard<std::mutex> lock(mu_);
  add_complete_locked(phrase);
}

void HallucinationFilter::add_partial_match(const std::string& phrase) {
  std::lock_guard<std::mutex> lock(mu_);
  add_partial_locked(phrase);
}

// Looks only at the newest entry and compares exactly, case included. After A, B a new A is no
// repetition; after B, A it is.
bool HallucinationFilter::detect_repetition_locked(const std::string& text) const {
  return !recent_transcriptions_.empty() && recent_transcriptions_.back() == text;
}

// Tests run from cheap to stateful: blank, too short, phrase list, texts caught earlier,
// repetition. The first hit decides. The call can change state, since a repetition adds the text
// to the dynamic blacklist.
bool HallucinationFilter::is_hallucination(const std::string& text, std::optional<double> duration,
                                           const std::optional<Json>& segments) {
  // Checked ahead of the text, so a wrong `segments` argument throws even when the text is empty.
  if (segments && !segments->is_null() && !segments->is_array()) {
    throw TypeError("segments 必须是列表");
  }
  if (text.empty()) return true;
  if (is_blank(text)) return true;

  std::string text_stripped = strip_white_space(text);
  std::string normalized;
  try {
    // Done before locking, as it touches no member. A failure is logged and passed on, not turned
    // into a verdict.
    normalized = _normalize(text_stripped);
  } catch (...) {
    log().error("Error in normalize: %s", error_text(std::current_exception()));
    throw;
  }

  std::lock_guard<std::mutex> lock(mu_);
  // Length counts code points, not bytes: "嗯" is 1, though it takes three bytes in UTF-8. Without
  // the max(), a negative minimum would turn into a huge size_t and every text would be too short.
  if (code_point_length(text_stripped) < static_cast<size_t>(std::max(min_text_length_, 0))) {
    log().debug("文本过短，判定为幻觉: '%s'", text_stripped);
    return true;
  }

  // Without a duration, the end time of the last segment stands in for it: ends of 0.4 and 2.5
  // give 2.5. A missing or malformed end gives 0.0, which leads to the short-segment test under a
  // positive threshold; a null end leads to the partial test.
  if (!duration && segments && segments->is_array() && !segments->empty()) {
    const Json& last = segments->back();
    if (!last.is_object()) {
      duration = 0.0;
    } else if (auto end = last.find("end"); end == last.end()) {
      duration = 0.0;
    } else if (end->is_null()) {
      // A segment without a known end leaves the duration unknown.
    } else if (end->is_number()) {
      duration = end->get<double>();
    } else {
      duration = 0.0;
    }
  }

  // Only one list is consulted. With a threshold of 1.0, "Thank you" lasting 0.5 s is dropped by
  // the complete list; at 3 s, or exactly 1.0 s, it meets only the partial list, whose built-in
  // phrases it does not contain. An unknown duration also goes to the partial list.
  if (duration && *duration < short_segment_threshold_) {
    if (complete_match_phrases_.count(normalized)) {
      log().debug("短片段完全匹配幻觉: '%s' (时长: %ss)", text_stripped, fixed2(*duration));
      return true;
    }
  } else {
    std::string text_lower = unicode_lower(text_stripped);
    for (size_t i = 0; i < partial_match_lower_.size(); ++i) {
      if (text_lower.find(partial_match_lower_[i]) != std::string::npos) {
        log().debug("部分匹配幻觉 '%s': %s", partial_match_phrases_[i], text_stripped);
        return true;
      }
    }
  }

  // Applies at any duration and compares the stripped text exactly, without normalizing.
  if (temp_blacklist_.count(text_stripped)) {
    log().debug("命中动态黑名单: %s", text_stripped);
    return true;
  }

  // Say "A" was accepted and passed to update_history(). A second "A" is caught here and
  // blacklisted; a later one is caught by the test above even if "B" came between, so the warning
  // is not repeated.
  if (detect_repetition_locked(text_stripped)) {
    temp_blacklist_.insert(text_stripped);
    log().warning("检测到重复幻觉，加入动态黑名单: %s", text_stripped);
    log().debug("检测到重复: %s", text_stripped);
    return true;
  }
  return false;
}

void HallucinationFilter::update_history(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  recent_transcriptions_.push_back(text);
  // One entry comes in per call, so dropping the oldest one is enough to keep the size at
  // max_history_size.
  if (recent_transcriptions_.size() > max_history_size) recent_transcriptions_.erase(recent_transcriptions_.begin());
}

// The history goes too: if it stayed, the next text equal to its last entry would be blacklisted
// again at once. Phrase lists and settings are kept.
void HallucinationFilter::clear_temp_blacklist() {
  std::lock_guard<std::mutex> lock(mu_);
  temp_blacklist_.clear();
  recent_transcriptions_.clear();
  log().debug("动态黑名单已清除");
}

// The numbers are read under one lock, so they describe the same moment.
Json HallucinationFilter::get_stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  Json stats = Json::object();
  stats["complete_match_count"] = complete_match_phrases_.size();
  stats["partial_match_count"] = partial_match_phrases_.size();
  stats["temp_blacklist_count"] = temp_blacklist_.size();
  stats["history_count"] = recent_transcriptions_.size();
  stats["short_segment_threshold"] = short_segment_threshold_;
  stats["min_text_length"] = min_text_length_;
  return stats;
}

// Saves the merged lists, built-in phrases included, in the layout read_supplement() reads. The
// dynamic blacklist and the history are not saved.
void HallucinationFilter::save_blacklist(const std::string& path) const {
  Json doc = Json::object();
  {
    // The lock covers only the copying into `doc`; the file is written after it is released, so a
    // slow disk does not hold up is_hallucination() on another thread.
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> complete(complete_match_phrases_.begin(), complete_match_phrases_.end());
    std::sort(complete.begin(), complete.end());  // byte order of UTF-8 is code-point order
    // Complete phrases go out in normalized form, as only that form is stored; partial phrases
    // keep their spelling and order of addition.
    doc["complete_match"] = {{"description", kCompleteDescription}, {"phrases", complete}};
    doc["partial_match"] = {{"description", kPartialDescription}, {"phrases", partial_match_phrases_}};
    doc["settings"] = {{"short_segment_threshold_seconds", short_segment_threshold_},
                       {"min_text_length", min_text_length_}};
  }
  write_json_atomic(path, doc, blacklist_limits());
  log().info("黑名单已保存到: %s", path);
}

double HallucinationFilter::short_segment_threshold() const {
  std::lock_guard<std::mutex> lock(mu_);
  return short_segment_threshold_;
}

// May be negative when the file or the options say so; is_hallucination() treats that as 0.
int HallucinationFilter::min_text_length() const {
  std::lock_guard<std::mutex> lock(mu_);
  return min_text_length_;
}

// A sorted copy of the normalized forms, so an added phrase may not appear here as it was spelled.
std::vector<std::string> HallucinationFilter::complete_match_phrases() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out(complete_match_phrases_.begin(), complete_match_phrases_.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> HallucinationFilter::partial_match_phrases() const {
  std::lock_guard<std::mutex> lock(mu_);
  return partial_match_phrases_;
}

std::vector<std::string> HallucinationFilter::temp_blacklist() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out(temp_blacklist_.begin(), temp_blacklist_.end());
  std::sort(out.begin(), out.end());
  return out;
}

// A copy, oldest first.
std::vector<std::string> HallucinationFilter::recent_transcriptions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return recent_transcriptions_;
}

// Built on the first call, and the blacklist file is read only then; later edits to the file do
// not reach this instance. C++ makes this initialisation safe when threads race for it.
HallucinationFilter& get_default_filter() {
  static HallucinationFilter filter;
  return filter;
}

// Callers of this function share one history and one dynamic blacklist, so a text blocked for one
// is blocked for the others.
bool is_hallucination(const std::string& text, std::optional<double> duration, const std::optional<Json>& segments) {
  return get_default_filter().is_hallucination(text, duration, segments);
}

}  // namespace sonara

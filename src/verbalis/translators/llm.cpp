/*
 * Splits the texts into chunks, sends each as one chat request and joins the lines of the replies.
 * translate and retry_translate share run(), which builds the messages, calls the model, parses
 * the reply and fits its lines to the chunk. The summary and scene of one reply go into the next
 * prompt, so chunks must be sent in order. When a call fails or lines are missing, the finished
 * chunks stay in unfinished_ and a repeat goes on from there. _setup must come first, as it
 * creates the prompter.
 */
#include "verbalis/translators/llm.h"
#include "verbalis/translators/llm_internal.h"

#include <algorithm>
#include <cmath>

#include "verbalis/clients/multichat.h"
#include "verbalis/clients/openaichat.h"
#include "verbalis/utils/log.h"
#include "verbalis/utils/text.h"
#include "verbalis/utils/webhttp.h"

namespace verbalis {

namespace {

// An empty string counts as blank too. Only ASCII white space is looked at, so a line holding a
// full-width space is text.
bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The negated test also catches NaN, and the result is never 0. Fractions round up: 0.0004 s gives
// 1 ms and 1.5 s gives 1500 ms. The cap of 8.64e9 ms, 100 days, keeps huge or infinite values
// within what the cast can hold.
int64_t seconds_to_ms(double s) {
  if (!(s > 0)) return 1;
  const double ms = std::ceil(s * 1000.0);
  return ms > 8.64e9 ? static_cast<int64_t>(8.64e9) : static_cast<int64_t>(ms);
}

std::optional<std::string> proxy_of(const TranslatorConfig& config) {
  if (config.proxy && !config.proxy->empty()) return config.proxy;
  return std::nullopt;
}

}  // namespace

LLMTranslator::LLMTranslator(TranslatorConfig config) : LLMTranslator(std::move(config), shared_http_client()) {}

LLMTranslator::LLMTranslator(TranslatorConfig config, sonara::HttpClient& http)
    : BaseTranslator(std::move(config)), http_(http) {}

// A template name that does not exist throws here and so ends the construction. The scene is
// cleared here and not by translate(), so one found in an earlier call still goes into the first
// prompt of the next.
void LLMTranslator::_setup() {
  const LLMConfig llm = effective_llm();
  _prompter.emplace(llm.template_name.value_or("brief"));
  _scene.clear();
}

// Fits a reply to the number of input lines, trying the gentlest way first: equal counts pass
// unchanged, then blank lines are set right, then surplus lines are cut. When lines are missing it
// returns none, as nothing tells which input line has no translation.
std::optional<std::vector<std::string>> align_translated_lines(const std::vector<std::string>& chunk,
                                                               std::vector<std::string> translated) {
  if (translated.size() == chunk.size()) return translated;
  const auto non_blank_in = std::count_if(chunk.begin(), chunk.end(), [](const auto& s) { return !blank(s); });
  const auto non_blank_out =
      std::count_if(translated.begin(), translated.end(), [](const auto& s) { return !blank(s); });
  // The model only dropped or added blank lines. The input "a", "", "b" with the reply "A", "B"
  // gives "A", "", "B". The equal counts also keep k within kept, since each non-blank input line
  // takes exactly one entry.
  if (non_blank_out == non_blank_in) {
    std::vector<std::string> kept;
    for (auto& t : translated) {
      if (!blank(t)) kept.push_back(std::move(t));
    }
    std::vector<std::string> out;
    out.reserve(chunk.size());
    size_t k = 0;
    for (const auto& line : chunk) out.push_back(blank(line) ? std::string() : std::move(kept[k++]));
    return out;
  }
  // Keeps the front of the reply: two input lines answered by "A", "B" and a closing remark give
  // "A", "B".
  if (translated.size() > chunk.size()) {
    translated.resize(chunk.size());
    return translated;
  }
  return std::nullopt;
}

TranslationResult LLMTranslator::translate(const std::vector<std::string>& texts, const std::string& source,
                                           const std::string& target, bool align_lines,
                                           const TranslateProgressCallback& progress_callback) {
  unfinished_.reset();
  return run(texts, source, target, align_lines, progress_callback, Unfinished{});
}

TranslationResult LLMTranslator::retry_translate(const std::vector<std::string>& texts, const std::string& source,
                                                 const std::string& target) {
  Unfinished state;
  // The kept call must have aligned its lines as well, because the repeat does: results gathered
  // without aligning may not match the input line by line.
  if (unfinished_ && unfinished_->texts == texts && unfinished_->source == source && unfinished_->target == target &&
      unfinished_->align_lines) {
    state = std::move(*unfinished_);
  }
  unfinished_.reset();
  return run(texts, source, target, true, nullptr, std::move(state));
}

TranslationResult LLMTranslator::run(const std::vector<std::string>& texts, const std::string& source,
                                     const std::string& target, bool align_lines,
                                     const TranslateProgressCallback& progress_callback, Unfinished state) {
  const LLMConfig llm = effective_llm();
  // next_chunk is an index into this split, which a repeat computes again, so config.chunk must
  // stay the same between a failed call and its repeat.
  const auto chunks = split_by_display_width(texts, config.chunk.max_chars, config.chunk.min_chunk_ratio);
  const int total = static_cast<int>(chunks.size());
  if (state.next_chunk == 0) {
    logger().info("LLM 翻译: %s 个块，共 %s 行", total, texts.size());
  } else {
    logger().info("LLM 翻译: 从第 %s/%s 块继续", state.next_chunk + 1, total);
  }
  std::vector<std::string> results = std::move(state.results);
  results.reserve(texts.size());
  std::vector<std::string> call_summaries = std::move(state.call_summaries);
  const std::string instructions = llm.user_instructions.value_or("");
  // n counts from 1 and next_chunk from 0: with two chunks finished, next_chunk is 2 and the loop
  // starts at n = 3, which is chunks[2].
  for (int n = static_cast<int>(state.next_chunk) + 1; n <= total; ++n) {
    const auto& chunk = chunks[static_cast<size_t>(n - 1)];
    // Kept for a repeat of this call, which goes on from this chunk.
    auto keep_unfinished = [&] {
      // n - 1 is both the number of finished chunks and the index of the failing one. Results are
      // copied, as the lambda may run while the loop's own lists are still in use.
      unfinished_ = Unfinished{texts, source, target, align_lines, results, call_summaries, static_cast<size_t>(n - 1)};
    };
    logger().debug("翻译第 %s/%s 块，%s 行", n, total, chunk.size());
    if (progress_callback) progress_callback(n, total);
    std::optional<std::vector<std::optional<std::string>>> summaries;
    // Takes the last summary of this call only; _summaries may also hold those of earlier calls on
    // other texts.
    if (!call_summaries.empty()) summaries = std::vector<std::optional<std::string>>{call_summaries.back()};
    const ChatMessages messages = _prompter->build_messages(chunk, source, target, n, instructions, summaries, _scene);
    std::string reply;
    try {
      reply = _call_llm(messages);
    } catch (const std::exception& e) {
      logger().error("LLM 调用失败: %s", e.what());
      keep_unfinished();
      throw;
    }
    ParsedReply parsed = _prompter->parse_response(reply);
    std::vector<std::string> lines = std::move(parsed.lines);
    if (align_lines && lines.size() != chunk.size()) {
      logger().warning("翻译结果行数不一致: 期望 %s 行，实际 %s 行", chunk.size(), lines.size());
      // Taken now because lines is moved away in the next step, and the error text still needs the
      // count.
      const size_t got = lines.size();
      auto aligned = align_translated_lines(chunk, std::move(lines));
      if (!aligned) {
        keep_unfinished();
        throw APIError("LLM 翻译结果缺行: 期望 " + std::to_string(chunk.size()) + " 行，实际 " +
                       std::to_string(got) + " 行");
      }
      lines = std::move(*aligned);
    }
    for (auto& l : lines) results.push_back(std::move(l));
    // Reached only once the lines are accepted, so a chunk that has to be sent again does not add
    // its summary twice. One list feeds the next prompt, the other outlives the call for
    // get_summary().
    if (!parsed.summary.empty()) {
      call_summaries.push_back(parsed.summary);
      _summaries.push_back(parsed.summary);
    }
    // A reply without a scene leaves the earlier one in force for the following chunks.
    if (!parsed.scene.empty()) _scene = parsed.scene;
    logger().debug("总结: %s", parsed.summary);
    logger().debug("场景: %s", parsed.scene);
  }
  TranslationResult result;
  result.texts = std::move(results);
  if (llm.include_summary) result.summary = get_summary();
  return result;
}

std::string LLMTranslator::_translate_text(const std::string& text, const std::string& source,
                                           const std::string& target) {
  // Aligning is on, so the joined text has as many lines as split_lines found. Going through
  // translate() also drops what was kept for retry_translate.
  TranslationResult r = translate(split_lines(text), source, target, true, nullptr);
  std::string out;
  for (size_t i = 0; i < r.texts.size(); ++i) {
    if (i) out += "\n";
    out += r.texts[i];
  }
  return out;
}

namespace {

// A 400 that names the API key: how Gemini and others turn a key down.
bool names_the_key(const std::string& text) {
  const std::string l = lower_ascii(text);
  return l.find("api key") != std::string::npos || l.find("api_key") != std::string::npos ||
         l.find("apikey") != std::string::npos || l.find("x-api-key") != std::string::npos;
}

}  // namespace

// Sends the messages by the route the provider name selects and turns failures into the library's
// error types, which decide whether the call is repeated. The secrets are collected before the
// call so that both handlers can hide them.
std::string LLMTranslator::_call_llm(const ChatMessages& messages) {
  const LLMConfig llm = effective_llm();
  const sonara::SecretTexts secrets = service_secrets(llm.api_key, llm.base_url.value_or(""));
  try {
    if (llm.provider == "custom") return _call_custom_openai(messages, llm);
    return _call_multi_provider(messages, llm);
  } catch (const sonara::HttpError& e) {
    // Classified by kind and status: a service's error text that happens to
    // say "key" must not turn a rate limit or a server error into a rejected
    // key. The text leaves out the URL.
    const std::string t = http_error_text(e, secrets);
    if (e.http_kind() == sonara::HttpErrorKind::kTimeout) {
      throw TimeoutError("LLM 调用超时: " + t, std::current_exception());
    }
    if (e.http_kind() == sonara::HttpErrorKind::kStatus) {
      // A 401, a 403 or a 400 whose body names the key is a rejected key; a 404 is a refused
      // request; neither is repeated. A 408, 429 or 503 falls through to the APIError below, as
      // does a failed connection.
      const long s = e.status();
      if (s == 401 || s == 403 || (s == 400 && names_the_key(e.body()))) {
        throw TranslationError("LLM 认证失败: " + t, false, std::current_exception());
      }
      // The request itself was refused: sending it again changes nothing.
      if (s >= 400 && s < 500 && s != 408 && s != 429) throw TranslationError("LLM 调用失败: " + t, false, std::current_exception());
    }
    throw APIError("LLM 调用失败: " + t, std::current_exception());
  } catch (const std::exception& e) {
    // Errors without a status can be told apart only by their words. The time-out is looked for
    // first, so a text with both "timeout" and "key" is still repeated. The APIError for an empty
    // reply also passes here and leaves as an APIError again.
    const std::string t = sonara::hide_secrets(e.what(), secrets);
    const std::string l = lower_ascii(t);
    if (l.find("timeout") != std::string::npos) throw TimeoutError("LLM 调用超时: " + t);
    if (l.find("auth") != std::string::npos || l.find("key") != std::string::npos) {
      throw TranslationError("LLM 认证失败: " + t, false);
    }
    throw APIError("LLM 调用失败: " + t);
  }
}

std::string LLMTranslator::_call_custom_openai(const ChatMessages& messages, const LLMConfig& llm) {
  OpenAIChatOptions o;
  o.api_key = llm.api_key;
  o.base_url = llm.base_url;
  // The first number of the pair limits getting a connection, from the pool or anew; the second
  // limits each direction of the transfer.
  o.connect_timeout_s = llm.timeout.first;
  o.read_timeout_s = llm.timeout.second;
  o.write_timeout_s = llm.timeout.second;
  o.pool_timeout_s = llm.timeout.first;
  o.proxy = proxy_of(config);
  OpenAIChatClient client(http_, o);
  if (!llm.openai_append) client._no_append_mode = true;
  std::string content = client.create_chat_completion(llm.model, messages, llm.temperature);
  // An empty answer is treated as a failure worth repeating, not as an empty translation.
  if (content.empty()) throw APIError("LLM 返回空响应");
  return content;
}

std::string LLMTranslator::_call_multi_provider(const ChatMessages& messages, const LLMConfig& llm) {
  MultiChatRequest r;
  r.provider = llm.provider;
  r.model = llm.model;
  r.messages = messages;
  // Empty strings are left out, so the request sees an unset key or base URL instead of an empty
  // one.
  if (llm.api_key && !llm.api_key->empty()) r.api_key = llm.api_key;
  if (llm.base_url && !llm.base_url->empty()) r.api_base = llm.base_url;
  r.temperature = llm.temperature;
  r.connect_timeout_ms = seconds_to_ms(llm.timeout.first);
  // The limit for the whole request covers both phases: a pair of 10 and 60 seconds gives 70000
  // ms.
  r.timeout_ms = seconds_to_ms(llm.timeout.first) + seconds_to_ms(llm.timeout.second);
  r.proxy = proxy_of(config);
  const sonara::Json reply = MultiProviderChat(http_).chat(r);
  std::string content;
  // Looks for a top-level "content" first and, if that yields no text, for
  // choices[0].message.content. Each level is checked before the next, so an unknown shape ends in
  // the empty-reply error below.
  if (auto it = reply.find("content"); it != reply.end()) content = content_text(*it);
  if (content.empty()) {
    auto choices = reply.find("choices");
    if (choices != reply.end() && choices->is_array() && !choices->empty()) {
      const sonara::Json& c = (*choices)[0];
      if (c.is_object()) {
        auto msg = c.find("message");
        if (msg != c.end() && msg->is_object()) {
          auto mc = msg->find("content");
          if (mc != msg->end()) content = content_text(*mc);
        }
      }
    }
  }
  if (content.empty()) throw APIError("LLM 返回空响应");
  return content;
}

void register_llm_translator() { register_translator<LLMTranslator>("llm"); }

}  // namespace verbalis

/*
 * Posts one chat completion to an OpenAI-compatible endpoint and returns the reply's text. The
 * base URL is fixed at construction, but each request's full URL comes from the step held in
 * g_prepare_step at that moment, so installing a step also affects existing clients. The body
 * builder is shared with the multi-provider client.
 */
#include "verbalis/clients/openaichat.h"

#include <atomic>
#include <cmath>

namespace verbalis {

namespace {

// Atomic, so one thread can install a step while others load it. It never holds null, hence
// callers invoke it without a check.
std::atomic<PrepareUrlStep> g_prepare_step{&standard_prepare_url};

// Rounds up, so 0.0004 s becomes 1 ms rather than 0. The cap of 8.64e9 ms (100 days) keeps huge or
// infinite values within int64_t before the cast, and the negated test below also catches NaN.
int64_t to_ms(double seconds) {
  if (!(seconds > 0)) return 1;  // a zero or negative time-out still bounds the wait
  double ms = std::ceil(seconds * 1000.0);
  return ms > 8.64e9 ? static_cast<int64_t>(8.64e9) : static_cast<int64_t>(ms);
}

}  // namespace

std::string standard_prepare_url(const OpenAIChatClient& client, const std::string& path) {
  std::string base = client.base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string p = path;
  if (!p.empty() && p.front() != '/') p.insert(p.begin(), '/');
  return base + p;
}

PrepareUrlStep current_prepare_url_step() { return g_prepare_step.load(); }

// Passing null restores the standard joining.
void install_prepare_url_step(PrepareUrlStep step) { g_prepare_step.store(step ? step : &standard_prepare_url); }

OpenAIChatClient::OpenAIChatClient(sonara::HttpClient& http, OpenAIChatOptions options)
    : http_(http), options_(std::move(options)) {
  // Reads options_, because the parameter has already been moved from. An empty base URL counts as
  // unset.
  base_url_ = options_.base_url && !options_.base_url->empty() ? *options_.base_url : kOpenAIDefaultBaseUrl;
}

std::string OpenAIChatClient::prepare_url(const std::string& path) const {
  return current_prepare_url_step()(*this, path);
}

std::string openai_request_body(const std::string& model, const ChatMessages& messages,
                                std::optional<double> temperature, bool null_when_unset) {
  sonara::Json body = sonara::Json::object();
  body["model"] = model;
  sonara::Json msgs = sonara::Json::array();
  for (const auto& m : messages) msgs.push_back({{"role", m.role}, {"content", m.content}});
  body["messages"] = std::move(msgs);
  if (temperature) {
    body["temperature"] = *temperature;
  } else if (null_when_unset) {
    body["temperature"] = nullptr;
  }
  return sonara::dump_json(body, -1);
}

std::string OpenAIChatClient::create_chat_completion(const std::string& model, const ChatMessages& messages,
                                                     std::optional<double> temperature) {
  sonara::HttpRequest req;
  req.method = "POST";
  req.url = prepare_url("/chat/completions");
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  const sonara::SecretTexts secrets = service_secrets(options_.api_key, base_url_);
  if (options_.api_key && !options_.api_key->empty()) {
    req.headers.emplace_back("Authorization", "Bearer " + *options_.api_key);
  }
  req.body = openai_request_body(model, messages, temperature, true);
  req.proxy = options_.proxy;
  req.max_body_bytes = static_cast<int64_t>(kMaxReplyBytes);
  req.connect_timeout_ms = to_ms(options_.connect_timeout_s);
  // Connect time plus the larger of read and write: the defaults give 10000 + 120000 = 130000 ms
  // for the whole exchange.
  req.timeout_ms = to_ms(options_.connect_timeout_s) + to_ms(std::max(options_.read_timeout_s, options_.write_timeout_s));
  const sonara::HttpResponse res = send_redacted(http_, req, secrets);
  try {
    return read_openai_reply(res.body);
  } catch (const std::exception& e) {
    throw sonara::RuntimeError(sonara::hide_secrets(e.what(), secrets));
  }
}

}  // namespace verbalis

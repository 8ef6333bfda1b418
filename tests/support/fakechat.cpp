/*
 * Answers chat-completion requests over HTTP with replies that a test controls. The handler
 * records each request and asks next() for the reply: queued replies go out first, in the order
 * pushed, and once the queue is empty an answer is made from the prompt itself, with each line
 * wrapped as T(...). mu_ guards the queue, the summaries, the scenes and the counter, because the
 * test changes them while server threads use them.
 */
#include "support/fakechat.h"

#include <nlohmann/json.hpp>

namespace sonara::testing {

namespace {

using Json = nlohmann::ordered_json;

// Keeps empty lines: "a\n" gives "a" and "", and an empty text gives one empty line, so the result
// always has an element.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

FakeChat::FakeChat()
    : server_([this](httplib::Server& s, LoopServer& self) {
        auto handler = [this, &self](const httplib::Request& req, httplib::Response& res) {
          // Recording comes first, so a request that then hangs or drips is recorded too.
          self.record(req);
          Reply r = next(req.body);
          if (r.hang) {
            self.hang();
            res.status = 504;
            return;
          }
          if (r.drip) {
            self.drip(res);
            return;
          }
          res.status = r.status;
          res.set_content(r.body, "application/json");
        };
        // Both paths share one handler and so draw on the same queue and counter.
        s.Post("/v1/chat/completions", handler);
        s.Post("/exact", handler);
      }) {}

void FakeChat::push_reply(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.push_back({status, std::move(body), false, false});
}

void FakeChat::push_hang() {
  std::lock_guard<std::mutex> lock(mu_);
  // The status 0 is never sent: the handler leaves through the hang branch, which sets 504.
  script_.push_back({0, {}, true, false});
}

void FakeChat::push_drip() {
  std::lock_guard<std::mutex> lock(mu_);
  script_.push_back({0, {}, false, true});
}

// Entries are matched to automatic replies by number, and the count is not reset here: lists set
// after two such replies are used from their third entry on.
void FakeChat::set_summaries(std::vector<std::string> summaries, std::vector<std::string> scenes) {
  std::lock_guard<std::mutex> lock(mu_);
  summaries_ = std::move(summaries);
  scenes_ = std::move(scenes);
}

std::string FakeChat::completion(const std::string& text) {
  Json j = {{"id", "chatcmpl-1"},
            {"object", "chat.completion"},
            {"choices", Json::array({{{"index", 0},
                                       {"message", {{"role", "assistant"}, {"content", text}}},
                                       {"finish_reason", "stop"}}})}};
  return j.dump();
}

std::string FakeChat::user_message(const std::string& request_body) {
  // With exceptions turned off, a body that is not JSON gives a discarded value, and the caller
  // gets an empty string.
  Json j = Json::parse(request_body, nullptr, false);
  if (j.is_discarded() || !j.contains("messages")) return {};
  for (const auto& m : j["messages"]) {
    if (m.value("role", "") == "user") return m.value("content", "");
  }
  return {};
}

// Understands two prompt layouts: the line after each "Original>" line, or, if there is none, the
// lines between the first pair of lines holding only three double quotes.
std::vector<std::string> FakeChat::prompt_lines(const std::string& request_body) {
  const std::vector<std::string> lines = split(user_message(request_body));
  std::vector<std::string> out;
  bool blocks = false;
  // Stopping one line early keeps lines[i + 1] in range; a marker on the last line has no text to
  // give.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == "Original>") {
      blocks = true;
      out.push_back(lines[i + 1]);
    }
  }
  if (blocks) return out;
  // Without an opening quote line, open ends at lines.size() and the result stays empty.
  size_t open = 0;
  while (open < lines.size() && lines[open] != "\"\"\"") ++open;
  for (size_t i = open + 1; i < lines.size() && lines[i] != "\"\"\""; ++i) out.push_back(lines[i]);
  return out;
}

FakeChat::Reply FakeChat::next(const std::string& body) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!script_.empty()) {
    Reply r = script_.front();
    script_.pop_front();
    return r;
  }
  // Only automatic replies advance the counter; a queued one has returned above.
  const size_t n = auto_count_++;
  const std::vector<std::string> lines = prompt_lines(body);
  const bool blocks = user_message(body).find("Original>") != std::string::npos;
  std::string text;
  if (blocks) {
    // A first line "hi" becomes "#1", "Original>", "hi", "Translation>", "T(hi)" and a blank line.
    // Past the end of their lists, the summary and scene tags are sent empty.
    for (size_t i = 0; i < lines.size(); ++i) {
      text += "#" + std::to_string(i + 1) + "\nOriginal>\n" + lines[i] + "\nTranslation>\nT(" + lines[i] + ")\n\n";
    }
    text += "<summary>" + (n < summaries_.size() ? summaries_[n] : std::string()) + "</summary>\n";
    text += "<scene>" + (n < scenes_.size() ? scenes_[n] : std::string()) + "</scene>";
  } else {
    // The break goes before every line but the first, so "a" and "b" give "T(a)\nT(b)" with none
    // at the end.
    for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + std::string("T(") + lines[i] + ")";
  }
  return {200, completion(text), false, false};
}

}  // namespace sonara::testing

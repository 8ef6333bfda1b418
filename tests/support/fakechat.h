// A chat service for tests: an OpenAI-compatible chat-completions endpoint on
// a LoopServer that answers from a script, or by "translating" the lines of
// the prompt itself (each line L becomes "T(L)"), in the layout of the
// prompt template the request used.
//
//   sonara::testing::FakeChat chat;                  // auto-translates
//   chat.push_reply(200, sonara::testing::FakeChat::completion("一\n二"));
//   cfg.llm->base_url = chat.url() + "/v1";
//
// Served: POST /v1/chat/completions and POST /exact (for clients posting to
// their base URL). Scripted replies are used in order, then auto-translation.
// Every request is recorded (LoopServer::requests()).
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopserver.h"

namespace sonara::testing {

class FakeChat {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool hang = false;  // never answers (until the server goes down)
    bool drip = false;  // answers one byte at a time, forever
  };

  FakeChat();
  std::string url() const { return server_.url(); }
  LoopServer& server() { return server_; }

  void push_reply(int status, std::string body);
  void push_hang();
  void push_drip();
  // Summaries and scenes the auto-translation of "default" requests writes,
  // one per request in order ("" leaves the tag empty); later requests write none.
  void set_summaries(std::vector<std::string> summaries, std::vector<std::string> scenes);

  // {"choices": [{"message": {"role": "assistant", "content": text}}]}.
  static std::string completion(const std::string& text);
  // The input lines of a recorded request's user message, for either layout.
  static std::vector<std::string> prompt_lines(const std::string& request_body);
  // The user message of a recorded request.
  static std::string user_message(const std::string& request_body);

 private:
  Reply next(const std::string& body);

  std::mutex mu_;
  std::deque<Reply> script_;          // guarded by mu_
  std::vector<std::string> summaries_;  // guarded by mu_
  std::vector<std::string> scenes_;     // guarded by mu_
  size_t auto_count_ = 0;               // guarded by mu_
  LoopServer server_;
};

}  // namespace sonara::testing

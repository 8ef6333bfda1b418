/*
 * Checks how one chat request is turned into the wire formats of several providers, and that
 * neither keys nor service addresses show up in error texts. The fixture's loopback server records
 * each request and answers with the status and body the test has set, so a test fills those in
 * first, calls chat() and then looks at both the reply and the recorded request. The ChatWire
 * tests call the redaction functions directly, without a server.
 */
#include "verbalis/clients/multichat.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/loopserver.h"
#include "support/testutil.h"

namespace verbalis {
namespace {

using Json = nlohmann::ordered_json;
constexpr const char* kKey = "prov-SECRET-9876543210";

class MultiChatTest : public ::testing::Test {
 protected:
  void SetUp() override { sonara::testing::clear_proxy_env(); }

  // One handler serves the three paths, one for each protocol, and reads status_ and body_ when a
  // request comes in, so a test can change them between calls.
  sonara::testing::LoopServer server_{[this](httplib::Server& s, sonara::testing::LoopServer& self) {
    auto h = [this, &self](const httplib::Request& req, httplib::Response& res) {
      self.record(req);
      res.status = status_;
      res.set_content(body_, "application/json");
    };
    s.Post("/v1/messages", h);
    // A pattern, because this protocol puts the model into the path, as in
    // /models/m-1:generateContent.
    s.Post(R"(/models/.*)", h);
    s.Post("/chat/completions", h);
  }};
  int status_ = 200;
  std::string body_;

  // Complete for any provider in the table; the refusal tests take single fields away. The system
  // message comes first so that tests can see where each protocol moves it.
  MultiChatRequest request(const std::string& provider) {
    MultiChatRequest r;
    r.provider = provider;
    r.model = "m-1";
    r.messages = {{"system", "be brief"}, {"user", "hello"}};
    r.api_key = kKey;
    // The base ends in a slash, yet the paths expected below begin with just one.
    r.api_base = server_.url() + "/";
    r.connect_timeout_ms = 2000;
    r.timeout_ms = 5000;
    return r;
  }
  sonara::CurlHttpClient http_;
};

// The order of the table is checked as well, and lookup is case-sensitive: "Custom" finds nothing.
TEST_F(MultiChatTest, ProviderTableListsEveryProviderOnce) {
  std::vector<std::string> names;
  for (const auto& p : LLM_PROVIDERS) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"openai", "deepseek", "openrouter", "ollama", "custom", "anthropic",
                                             "gemini"}));
  EXPECT_EQ(find_llm_provider("gemini")->protocol, ChatProtocol::kGemini);
  EXPECT_EQ(find_llm_provider("Custom"), nullptr);
}

TEST_F(MultiChatTest, AnthropicMessagesWireFormat) {
  // The two text parts are joined and the tool_use part between them is skipped.
  body_ = R"({"content": [{"type": "text", "text": "你好"}, {"type": "tool_use"}, {"type": "text", "text": "!"}]})";
  auto r = request("anthropic");
  // Zero is a real setting and has to reach the body, not be taken for unset.
  r.temperature = 0.0;
  const Json reply = MultiProviderChat(http_).chat(r);
  EXPECT_EQ(reply["content"], "你好!");
  const auto req = server_.requests().at(0);
  EXPECT_EQ(req.path, "/v1/messages");
  EXPECT_EQ(req.header("x-api-key"), kKey);
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.header("Authorization"), "");
  const Json body = Json::parse(req.body);
  EXPECT_EQ(body["model"], "m-1");
  EXPECT_EQ(body["system"], "be brief");
  EXPECT_EQ(body["messages"], Json::parse(R"([{"role": "user", "content": "hello"}])"));
  EXPECT_EQ(body["temperature"], 0.0);
  // request() sets no limit, but the body must carry one all the same.
  EXPECT_TRUE(body["max_tokens"].is_number_integer());
}

TEST_F(MultiChatTest, GeminiKeepsTheKeyOutOfTheUrl) {
  body_ = R"({"candidates": [{"content": {"parts": [{"text": "你"}, {"text": "好"}]}}]})";
  const Json reply = MultiProviderChat(http_).chat(request("gemini"));
  EXPECT_EQ(reply["content"], "你好");
  const auto req = server_.requests().at(0);
  EXPECT_EQ(req.path, "/models/m-1:generateContent");
  EXPECT_TRUE(req.params.empty());
  EXPECT_EQ(req.header("x-goog-api-key"), kKey);
  const Json body = Json::parse(req.body);
  EXPECT_EQ(body["systemInstruction"]["parts"][0]["text"], "be brief");
  EXPECT_EQ(body["contents"], Json::parse(R"([{"role": "user", "parts": [{"text": "hello"}]}])"));
  // With no temperature asked for, the whole section is left out.
  EXPECT_FALSE(body.contains("generationConfig"));
}

// This protocol's reply keeps its "choices" nesting, while the other two are reduced to a
// top-level "content".
TEST_F(MultiChatTest, OpenAIWireReturnsTheReplyAsIs) {
  body_ = R"({"choices": [{"message": {"content": "hi"}}]})";
  auto r = request("deepseek");
  const Json reply = MultiProviderChat(http_).chat(r);
  EXPECT_EQ(reply["choices"][0]["message"]["content"], "hi");
  EXPECT_EQ(server_.requests().at(0).header("Authorization"), std::string("Bearer ") + kKey);
}

TEST_F(MultiChatTest, ErrorsNeverCarryTheKey) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  // Between them the cases cover a key inside a URL, where the parameter after it must survive, a
  // key in plain text, and an "error" that is a string instead of an object. Status 401 also adds
  // "(auth failed)".
  const Case cases[] = {
      {"key echoed in a url", 400,
       std::string(R"({"error": {"message": "see https://x/models?key=)") + kKey + R"(&alt=json"}})",
       "HTTP 400: see https://x/models?key=***&alt=json"},
      {"key echoed as is", 401, std::string(R"({"error": {"message": "bad )") + kKey + R"("}})",
       "HTTP 401 (auth failed): bad ***"},
      {"plain error string", 500, R"({"error": "down"})", "HTTP 500: down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status_ = c.status;
    body_ = c.body;
    try {
      MultiProviderChat(http_).chat(request("gemini"));
      // Without this, a call that returned normally would skip every check in the handler and
      // pass.
      ADD_FAILURE() << "no error";
    } catch (const sonara::HttpError& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.body().find(kKey), std::string::npos);
    }
  }
}

TEST_F(MultiChatTest, RefusesWhatItCannotSend) {
  auto unknown = request("mistery");
  EXPECT_THROW(MultiProviderChat(http_).chat(unknown), sonara::ValueError);
  auto keyless = request("anthropic");
  keyless.api_key.reset();
  EXPECT_THROW(MultiProviderChat(http_).chat(keyless), sonara::ValueError);
  auto baseless = request("custom");
  baseless.api_base.reset();
  EXPECT_THROW(MultiProviderChat(http_).chat(baseless), sonara::ValueError);
  // All three were refused before anything was sent.
  EXPECT_EQ(server_.hits(), 0u);
}

// Values of key parameters are hidden even when no secret is given, but "key" within a longer word
// such as "monkey" is not a match. A one-letter key is left alone, so a stray "k" in a message
// stays readable.
TEST(ChatWire, RedactsSecretsAndKeyParameters) {
  EXPECT_EQ(sonara::hide_secrets("a sk-123456 b", sonara::SecretTexts::of_keys({"sk-123456"})), "a *** b");
  EXPECT_EQ(sonara::hide_secrets("u?key=abc&x=1 and &api_key=zz", {}), "u?key=***&x=1 and &api_key=***");
  EXPECT_EQ(sonara::hide_secrets("monkey=1 keyboard", {}), "monkey=1 keyboard");
  EXPECT_EQ(sonara::hide_secrets("short k", sonara::SecretTexts::of_keys({"k"})), "short k");
}

// A service's address is hidden where it stands as whole path segments: a
// short part of it ("/v1") inside another word or path stays as it is.
TEST(ChatWire, ServiceAddressIsHiddenAsWholePathSegmentsOnly) {
  // The base is given with a trailing slash, but the texts below are matched without it. Both the
  // full address and its path "/v1" are hidden: "/v1." at the end of a sentence becomes "***.",
  // while "/v1.2", "/v10" and "/v1beta" go on as longer segments and stay. In the case with a
  // different host only the path is replaced. A cut-off key counts too: the first 13 of its 18
  // characters are hidden.
  const sonara::SecretTexts secrets = service_secrets("sk-live-0123456789", "https://gw.example.com/v1/");
  struct Case {
    const char* text;
    const char* want;
  } const cases[] = {
      {"Cannot POST /v1/chat/completions", "Cannot POST ***/chat/completions"},
      {"at https://gw.example.com/v1.", "at ***."},
      {"https://gw.example.com/v1?x=1", "***?x=1"},
      {"api/v1 (old)", "api*** (old)"},
      {"see /v1beta/models and /v10/x", "see /v1beta/models and /v10/x"},
      {"the /v1-preview and /v1_x routes", "the /v1-preview and /v1_x routes"},
      {"release /v1.2 at /v1", "release /v1.2 at ***"},
      {"https://gw.example.com.evil/v1", "https://gw.example.com.evil***"},
      {"key sk-live-0123456789 and its start sk-live-01234", "key *** and its start ***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sonara::hide_secrets(c.text, secrets), c.want);
  }
}

}  // namespace
}  // namespace verbalis

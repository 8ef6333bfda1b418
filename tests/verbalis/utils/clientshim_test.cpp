/*
 * Checks which URL an OpenAIChatClient would post to, without sending anything. While the
 * process-wide patch is on, a client marked with _no_append_mode uses its base URL as the full
 * address; an unmarked client, or a marked one with the patch off, gets the path joined on. The
 * fixture sets the switch up before a test and turns it back on afterwards, because a test that
 * disables it would otherwise affect those that follow.
 */
#include "verbalis/utils/clientshim.h"

#include <gtest/gtest.h>

#include "verbalis/verbalis.h"

namespace verbalis {
namespace {

std::string url_of(const std::string& base, bool marked, const std::string& path = "/chat/completions") {
  sonara::CurlHttpClient http;  // asked for URLs only
  OpenAIChatOptions o;
  o.base_url = base;
  OpenAIChatClient c(http, o);
  c._no_append_mode = marked;
  return c.prepare_url(path);
}

// The switch is process-wide; each case leaves it on, as the library does.
class ClientShimTest : public ::testing::Test {
 protected:
  void SetUp() override { clientshim::load(); }
  void TearDown() override { clientshim::enable_patch(); }
};

TEST_F(ClientShimTest, MarkedClientsPostToTheirBaseUrl) {
  struct Case {
    const char* name;
    std::string base;
    bool marked;
    std::string path;
    std::string want;
  };
  // Marked rows lose all trailing slashes as well as the path; unmarked rows join base and path
  // with exactly one slash.
  const Case cases[] = {
      {"marked, no slash", "http://h/v1/chat", true, "/chat/completions", "http://h/v1/chat"},
      {"marked, trailing slashes", "http://h/v1/chat///", true, "/chat/completions", "http://h/v1/chat"},
      {"marked drops any path", "http://h/x", true, "/models", "http://h/x"},
      {"unmarked joins", "http://h/v1", false, "/chat/completions", "http://h/v1/chat/completions"},
      {"unmarked, trailing slash", "http://h/v1/", false, "/chat/completions", "http://h/v1/chat/completions"},
  };
  // An ASSERT, since with the patch off the marked rows would all fail for a reason unrelated to
  // the URLs.
  ASSERT_TRUE(clientshim::patch_enabled());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(url_of(c.base, c.marked, c.path), c.want);
  }
}

TEST_F(ClientShimTest, DisableRestoresTheStandardStepAndEnableIsIdempotent) {
  clientshim::enable_patch();  // already on: must not save itself as the standard step
  clientshim::disable_patch();
  EXPECT_FALSE(clientshim::patch_enabled());
  // The client is still marked, but with the patch off the mark has no effect.
  EXPECT_EQ(url_of("http://h/v1/", true), "http://h/v1/chat/completions");
  clientshim::disable_patch();  // off already: nothing happens
  EXPECT_EQ(url_of("http://h/v1", true), "http://h/v1/chat/completions");
  clientshim::enable_patch();
  EXPECT_EQ(url_of("http://h/v1/", true), "http://h/v1");
}

// The flag has the opposite sense to the mark: true appends the path, false takes the URL as given
// apart from a trailing slash.
TEST_F(ClientShimTest, ComposeOpenAIUrlMatchesWhereRequestsGo) {
  EXPECT_EQ(compose_openai_url("http://h/v1", true), "http://h/v1/chat/completions");
  EXPECT_EQ(compose_openai_url("http://h/v1/chat/completions/", false), "http://h/v1/chat/completions");
  EXPECT_EQ(compose_openai_url("http://h/exact", false), "http://h/exact");
}

}  // namespace
}  // namespace verbalis

// The translation module generated from a catalog whose texts hold what a
// CMake list or a C++ literal would break on: ";", brackets, a line break,
// quotes, a backslash and control characters. That it builds at all is half
// the test; the other half is that each text comes out whole, once.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "sonara_gui/generated/weightnames.h"

namespace sonara::gui {
namespace {

TEST(HostileCatalogTextsTest, EachTextIsAMemberWholeAndOnce) {
  const std::set<std::string> expected = {
      "a;b", "[open", "close]", "[x;y]", "two\nlines", "say \"hi\" \\ back", "bell\a and tab\t", "plain",
  };
  EXPECT_EQ(MODEL_CATALOG_TEXTS(), expected);
  for (const auto& text : expected) EXPECT_EQ(translate_model_catalog_text(text), text);
  EXPECT_EQ(translate_model_catalog_text("a"), "a");
}

}  // namespace
}  // namespace sonara::gui

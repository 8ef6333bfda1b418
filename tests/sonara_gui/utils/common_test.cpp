/*
 * Checks that generate_id turns a display name into a lowercase prefix, an underscore and eight
 * lowercase letters or digits, and that 2000 calls with one name give 2000 different ids.
 */
#include "sonara_gui/utils/common.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace sonara::gui {
namespace {

TEST(GuiCommonTest, GeneratedIdsAreDotFreeKeyPartsAndDistinct) {
  struct Case {
    std::string name;
    const char* prefix;
  };
  // Spaces and dots drop out of the prefix, a name with nothing usable gets id, and a long name is
  // cut.
  const Case cases[] = {{"默认主题", "id_"},
                        {"My Theme v1.2", "mythemev12_"},
                        {"", "id_"},
                        {std::string(60, 'A'), "aaaaaaaaaaaaaaaaaaaaaaaa_"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = generate_id(c.name);
    EXPECT_EQ(id.rfind(c.prefix, 0), 0u) << id;
    EXPECT_TRUE(std::regex_match(id, std::regex("[a-z0-9]+_[a-z0-9]{8}"))) << id;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) seen.insert(generate_id("默认主题"));
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace sonara::gui

// The live engine's contract on fakes: construction opens nothing, stop in
// every state, the task root and its listing, re-transcription refusing ids
// that name no task.
#include "sonara_engine/core.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "support/testutil.h"

namespace sonara {
namespace {

using sonara::testing::TempDir;

TEST(SonaraEngineContract, StopIsSafeInEveryStateAndConstructionOpensNothing) {
  TempDir dir;
  const auto root = dir / "tasks";
  SonaraEngine engine(root);
  EXPECT_FALSE(std::filesystem::exists(root));  // nothing made before it is used
  EXPECT_EQ(engine.stop(), std::nullopt);
  EXPECT_EQ(engine.stop(), std::nullopt);
  EXPECT_EQ(engine.current_session(), nullptr);
  EXPECT_EQ(engine.task_start_time(), std::nullopt);
  EXPECT_TRUE(engine.list_tasks().empty());
  EXPECT_EQ(engine.jobbook().output_dir(), root);
}

TEST(SonaraEngineContract, RetranscribeRefusesIdsThatNameNoTask) {
  TempDir dir;
  SonaraEngine engine(dir.path());
  std::filesystem::create_directories(dir / "outside");
  for (const std::string id : {"20250101_1200_abc123", "", ".", "..", "../outside", "a/b", "/etc"}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(engine.retranscribe(id), FileNotFoundError);
    RetranscribeOptions o;
    o.task_id = id;
    EXPECT_THROW(engine.retranscribe(o), FileNotFoundError);
  }
}

}  // namespace
}  // namespace sonara

// The ready chime on each platform, through its seams.
#include "sonara_engine/chime.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "support/testutil.h"

using namespace sonara::cli;

namespace {

TEST(Chime, EachPlatformItsOwnSoundAndNoFailureEscapes) {
  sonara::FakeProcessRunner runner;
  int beeps = 0, tones = 0, bells = 0;
  ChimeSeams s;
  s.runner = &runner;
  s.message_beep = [&] { ++beeps; };
  s.play_tone = [&] { ++tones; };
  s.bell = [&] { ++bells; };

  s.platform = "macos";
  play_ready_sound(s);
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].argv,
            (std::vector<std::string>{"/bin/sh", "-c", "afplay /System/Library/Sounds/Glass.aiff &"}));
  s.platform = "windows";
  play_ready_sound(s);
  s.platform = "linux";
  play_ready_sound(s);
  EXPECT_EQ(beeps, 1);
  EXPECT_EQ(tones, 1);
  EXPECT_EQ(bells, 0);

  // No audio output: the bell. A failing beep or player is swallowed.
  s.play_tone = [] { throw sonara::RuntimeError("没有可用的音频输出设备"); };
  play_ready_sound(s);
  EXPECT_EQ(bells, 1);
  s.platform = "windows";
  s.message_beep = [] { throw sonara::MissingFacilityError("no beep"); };
  EXPECT_NO_THROW(play_ready_sound(s));
}

}  // namespace

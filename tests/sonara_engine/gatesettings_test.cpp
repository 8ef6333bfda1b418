// Voice-activity settings: defaults, dictionary form and its round trip.
#include "sonara_engine/gatesettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "common/errors.h"

namespace sonara {
namespace {

// Checks the voice-activity settings record from the outside: written to a dictionary, read back
// with defaults filled in, and refusing bad input. Two refusals are kept apart: a value of the
// wrong kind raises TypeError and a number outside its range raises ValueError, and the message
// must name the culprit. Range rules are reached by two paths, from_dict for dictionary data and
// validate for a record whose fields were set directly. The refusal tests walk tables, so a new
// rule usually needs just one more row.
TEST(VADConfig, DictionaryOfDefaultsInFieldOrder) {
  const Json d = VADConfig{}.to_dict();
  // Comparing text rather than objects pins the key order and the spelling of reals: 1.0 must not
  // come out as 1.
  EXPECT_EQ(dump_json(d, -1),
            R"({"backend":"silero","sample_rate":16000,"frame_duration_ms":30,"min_duration":1.0,)"
            R"("max_duration":10.0,"silence_duration":0.5,"noise_threshold":0.1,"silero_threshold":0.5,)"
            R"("silero_onset_frames":2,"silero_hangover_frames":15,"silero_prefill_frames":15})");
  EXPECT_TRUE(d["sample_rate"].is_number_integer());
  EXPECT_TRUE(d["min_duration"].is_number_float());
}

TEST(VADConfig, FromDictRoundTripsAndFillsDefaults) {
  EXPECT_EQ(VADConfig::from_dict(Json::object()), DEFAULT_GATESETTINGS);
  EXPECT_EQ(VADConfig::from_dict(Json::object()), VADConfig{});

  // All eleven fields differ from their defaults (8000 against 16000, 20 against 30), so a field
  // that to_dict or from_dict forgot would come back as its default and break the equality. A new
  // field needs a non-default value here too.
  VADConfig custom;
  custom.backend = "other";
  custom.sample_rate = 8000;
  custom.frame_duration_ms = 20;
  custom.min_duration = 0.25;
  custom.max_duration = 6.5;
  custom.silence_duration = 0.75;
  custom.noise_threshold = 0.2;
  custom.silero_threshold = 0.35;
  custom.silero_onset_frames = 3;
  custom.silero_hangover_frames = 9;
  custom.silero_prefill_frames = 4;
  EXPECT_EQ(VADConfig::from_dict(custom.to_dict()), custom);
  // Guards the check above against an equality that holds for any two records.
  EXPECT_NE(custom, VADConfig{});

  // Unknown keys are ignored, not refused, and missing keys keep their defaults, so just
  // max_duration moves, from 10.0 to 5.0.
  VADConfig partial = VADConfig::from_dict(Json{{"max_duration", 5.0}, {"no_such_field", "x"}});
  VADConfig want;
  want.max_duration = 5.0;
  EXPECT_EQ(partial, want);
  // An integer is a fine real.
  EXPECT_EQ(VADConfig::from_dict(Json{{"max_duration", 4}}).max_duration, 4.0);
}

// Values are not coerced here: the text "10" is not parsed, 16000.5 is not cut to 16000 and true
// is not taken as 1. An integer for a real field is accepted, as the round trip shows.
TEST(VADConfig, FromDictRefusesValuesOfTheWrongKind) {
  struct Case {
    const char* name;
    Json data;
    const char* names;  // text the message must contain
  } const cases[] = {
      {"not an object", Json::array({1, 2}), "data"},
      {"null", Json(), "data"},
      {"text for a number", Json{{"max_duration", "10"}}, "max_duration"},
      {"real for an integer", Json{{"sample_rate", 16000.5}}, "sample_rate"},
      {"number for text", Json{{"backend", 1}}, "backend"},
      {"bool for an integer", Json{{"silero_onset_frames", true}}, "silero_onset_frames"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A ValueError would not be caught here; it would fail the test and leave the remaining rows
    // unrun. The exception type is therefore part of the check.
    try {
      VADConfig::from_dict(c.data);
      // Non-fatal, so one accepted row does not hide the rows after it.
      ADD_FAILURE() << "accepted";
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
  }
}

// Integers must be checked at full width, before they are narrowed to int. The rate 4294983296 is
// 2^32 + 16000, which would wrap to a valid 16000, and a frame of -2147483649 would wrap to
// 2147483647.
TEST(VADConfig, EveryNumberMustLieInItsRange) {
  struct Case {
    const char* name;
    Json data;
    const char* names;  // field named by the message
    // The message shows the number as it was given, not after narrowing, and reals keep their real
    // form, as in -1.0.
    const char* value;  // value shown by the message
  } const cases[] = {
      // 1e300 s made the sample count undefined (LONG_MIN on x86: a noise
      // threshold that dropped nothing).
      {"huge noise threshold", Json{{"noise_threshold", 1e300}}, "noise_threshold", "1e+300"},
      {"negative duration", Json{{"max_duration", -1.0}}, "max_duration", "-1.0"},
      {"duration above ten minutes", Json{{"min_duration", 600.5}}, "min_duration", "600.5"},
      {"unused duration too", Json{{"silence_duration", 1e9}}, "silence_duration", "1000000000.0"},
      {"probability above one", Json{{"silero_threshold", 1.5}}, "silero_threshold", "1.5"},
      {"negative probability", Json{{"silero_threshold", -0.1}}, "silero_threshold", "-0.1"},
      // A huge rate times a long frame overflowed the frame size.
      {"rate above 384 kHz", Json{{"sample_rate", 2000000}}, "sample_rate", "2000000"},
      {"rate beyond int", Json{{"sample_rate", int64_t{4294983296}}}, "sample_rate", "4294983296"},
      {"rate below 1 kHz", Json{{"sample_rate", 999}}, "sample_rate", "999"},
      {"frame of 0 ms", Json{{"frame_duration_ms", 0}}, "frame_duration_ms", "0"},
      {"frame beyond int", Json{{"frame_duration_ms", int64_t{-2147483649}}}, "frame_duration_ms", "-2147483649"},
      {"frame longer than a second", Json{{"frame_duration_ms", 1001}}, "frame_duration_ms", "1001"},
      // 2^31-1 prefill frames asked for a 48 GiB buffer.
      {"huge prefill", Json{{"silero_prefill_frames", 2147483647}}, "silero_prefill_frames", "2147483647"},
      {"unsigned beyond int", Json{{"silero_hangover_frames", uint64_t{2147483648u}}}, "silero_hangover_frames",
       "2147483648"},
      {"negative onset", Json{{"silero_onset_frames", -1}}, "silero_onset_frames", "-1"},
      {"prefill over a minute of audio", Json{{"silero_prefill_frames", 601}, {"frame_duration_ms", 100}},
       "silero_prefill_frames", "601"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      VADConfig::from_dict(c.data);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.value), std::string::npos) << e.what();
    }
  }
  // The bounds themselves are fine.
  const VADConfig low = VADConfig::from_dict(
      Json{{"sample_rate", 1000}, {"frame_duration_ms", 1}, {"min_duration", 0}, {"max_duration", 0.0},
           {"noise_threshold", 0}, {"silero_threshold", 0}, {"silero_onset_frames", 0},
           {"silero_hangover_frames", 0}, {"silero_prefill_frames", 0}});
  // Reaching this line is the main check, since a refusal would have thrown. The lower bounds are
  // inclusive, and zero is valid for durations, thresholds and frame counts, but not for the rate
  // or the frame length.
  EXPECT_EQ(low.sample_rate, 1000);
  const VADConfig high = VADConfig::from_dict(
      Json{{"sample_rate", 384000}, {"frame_duration_ms", 1000}, {"max_duration", 600}, {"silence_duration", 600.0},
           {"silero_threshold", 1}, {"silero_onset_frames", 1000}, {"silero_hangover_frames", 1000},
           {"silero_prefill_frames", 60}});
  // The prefill limit is on time, not on count: 60 frames of 1000 ms are exactly one minute and
  // pass, while 601 frames of 100 ms are 60.1 s and fail above. Onset and hangover have no such
  // limit, as 1000 one-second frames pass here.
  EXPECT_EQ(high.silero_prefill_frames, 60);
  EXPECT_EQ(high.max_duration, 600.0);
}

// Code can set fields without from_dict, so validate has to refuse the same ranges by itself. It
// also meets values such as NaN, for which both x < low and x > high are false, so a check written
// that way would let it through.
TEST(VADConfig, ValidateChecksARecordBuiltInCode) {
  EXPECT_NO_THROW(VADConfig{}.validate());
  EXPECT_NO_THROW(DEFAULT_GATESETTINGS.validate());
  struct Case {
    const char* name;
    std::function<void(VADConfig&)> set;
    const char* names;
  } const cases[] = {
      {"NaN threshold", [](VADConfig& c) { c.silero_threshold = std::nan(""); }, "silero_threshold"},
      {"infinite duration", [](VADConfig& c) { c.max_duration = INFINITY; }, "max_duration"},
      {"huge noise threshold", [](VADConfig& c) { c.noise_threshold = 1e300; }, "noise_threshold"},
      {"huge prefill", [](VADConfig& c) { c.silero_prefill_frames = 2147483647; }, "silero_prefill_frames"},
      {"negative rate", [](VADConfig& c) { c.sample_rate = -16000; }, "sample_rate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from fresh defaults, shown valid above, so the one field it sets is the
    // cause of the refusal.
    VADConfig cfg;
    c.set(cfg);
    try {
      cfg.validate();
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace sonara

// Voice-activity settings: defaults, dictionary form and its round trip.
#include "sonara_engine/gatesettings.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace sonara {
namespace {

TEST(VADConfig, DictionaryOfDefaultsInFieldOrder) {
  const Json d = VADConfig{}.to_dict();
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
  EXPECT_NE(custom, VADConfig{});

  VADConfig partial = VADConfig::from_dict(Json{{"max_duration", 5.0}, {"no_such_field", "x"}});
  VADConfig want;
  want.max_duration = 5.0;
  EXPECT_EQ(partial, want);
  // An integer is a fine real.
  EXPECT_EQ(VADConfig::from_dict(Json{{"max_duration", 4}}).max_duration, 4.0);
}

TEST(VADConfig, FromDictRefusesWhatItCannotStore) {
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
      {"integer beyond int", Json{{"sample_rate", int64_t{4294983296}}}, "sample_rate"},
      {"unsigned beyond int", Json{{"silero_hangover_frames", uint64_t{2147483648u}}}, "silero_hangover_frames"},
      {"negative beyond int", Json{{"frame_duration_ms", int64_t{-2147483649}}}, "frame_duration_ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      VADConfig::from_dict(c.data);
      ADD_FAILURE() << "accepted";
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
  }
}

TEST(VADConfig, SharedDefaultIsOneObject) {
  VADConfig* a = &DEFAULT_GATESETTINGS;
  const double saved = a->max_duration;
  a->max_duration = 3.0;
  EXPECT_EQ(DEFAULT_GATESETTINGS.max_duration, 3.0);
  a->max_duration = saved;
  // Any backend text is kept as given.
  VADConfig c;
  c.backend = "webrtc";
  EXPECT_EQ(VADConfig::from_dict(c.to_dict()).backend, "webrtc");
}

}  // namespace
}  // namespace sonara

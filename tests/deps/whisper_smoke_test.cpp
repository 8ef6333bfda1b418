// whisper.cpp builds from the unpacked sources and links: its parameter sets can
// be made and a context parameter set freed, with no model.
#include <gtest/gtest.h>

#include <whisper.h>

TEST(WhisperSmoke, CreatesAndFreesParameterSets) {
  whisper_context_params* cparams = whisper_context_default_params_by_ref();
  ASSERT_NE(cparams, nullptr);
  cparams->use_gpu = false;
  EXPECT_FALSE(cparams->use_gpu);
  whisper_free_context_params(cparams);

  whisper_full_params* fparams = whisper_full_default_params_by_ref(WHISPER_SAMPLING_GREEDY);
  ASSERT_NE(fparams, nullptr);
  EXPECT_EQ(fparams->strategy, WHISPER_SAMPLING_GREEDY);
  whisper_free_params(fparams);

  EXPECT_NE(whisper_print_system_info(), nullptr);
}

// The built `sonara` with a damaged whisper model in its models root: a file
// cut after its header, inside its vocabulary or inside its tensors fails at
// load with the load error, both for a re-transcription and at a live start;
// the program ends on its own, never by a signal, and the live run never says
// it is ready.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/cliprogram.h"
#include "support/modelfixtures.h"
#include "support/speech.h"
#include "support/testutil.h"

namespace fs = std::filesystem;
using sonara::testing::CliProgram;

namespace {

TEST(CliBadModel, CutWhisperFilesAreRefusedAtLoadByBothRoads) {
  CliProgram prog;
  prog.env.emplace_back("SONARA_ASR_OPTIONS", R"({"max_tokens": 8, "n_threads": 2})");
  const fs::path root = prog.dir() / "models";
  const fs::path install = sonara::testing::install_generated_whisper(root);
  sonara::testing::install_generated_distribution(root, "silero-vad-v4", "silero-onnx", SONARA_SILERO_MODEL);
  const fs::path payload = install / "payload" / "ggml-small.bin";
  ASSERT_TRUE(fs::exists(payload));
  const std::string whole = sonara::testing::read_file(payload);

  const std::string id = "20251217_1323_abc123";
  const fs::path task = prog.output_dir() / id;
  fs::create_directories(task);
  sonara::testing::write_file(task / "session.json",
                              R"({"task_id": ")" + id + R"(", "created_at": "2025-12-17T13:23:00.000000",
                                  "duration": 2.0, "status": "completed", "result_count": 0, "config": {}})");
  sonara::testing::make_speech_wav(task / "audio.wav", "the quick brown fox jumps over the lazy dog", 16000);

  for (size_t cut : {size_t{48}, size_t{1000}, size_t{70000}, whole.size() - 3}) {
    SCOPED_TRACE(cut);
    sonara::testing::write_file(payload, whole.substr(0, cut));
    const std::string load_error = "whisper.cpp 无法加载模型 " + payload.string() + ": 文件不完整";

    sonara::RunResult r = prog.run({"-r", id, "--models-root", root.string()}, 120.0);
    EXPECT_FALSE(r.status.signaled) << r.status.returncode() << r.out << r.err;
    EXPECT_NE(r.out.find("转写失败: " + load_error), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("转写完成"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(task / "full_transcription.json"));

    r = prog.run({"--models-root", root.string(), "--transcribe-only"}, 120.0);
    EXPECT_FALSE(r.status.signaled) << r.status.returncode() << r.out << r.err;
    EXPECT_NE(r.out.find(load_error), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("已就绪"), std::string::npos) << r.out;
  }

  // The whole file still loads and re-transcribes.
  sonara::testing::write_file(payload, whole);
  const sonara::RunResult r = prog.run({"-r", id, "--models-root", root.string()}, 300.0);
  EXPECT_EQ(r.status.returncode(), 0) << r.out << r.err;
  EXPECT_NE(r.out.find("转写完成!"), std::string::npos) << r.out << r.err;
}

}  // namespace

// The built `sonara` with damaged input. A whisper model in its models root
// cut after its header, inside its vocabulary or inside its tensors, or with
// a header that lies about its weight type or its layers, fails at load with
// the load error, both for a re-transcription and at a live start;
// the program ends on its own, never by a signal, and the live run never says
// it is ready. A task whose audio holds NaN fails at once with the reader's
// value error.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "support/cliprogram.h"
#include "support/modelfixtures.h"
#include "support/speech.h"
#include "support/testutil.h"

namespace fs = std::filesystem;
using sonara::testing::CliProgram;

namespace {

// A 32-bit float WAV of `samples` at 16 kHz mono.
std::string float_wav(const std::vector<float>& samples) {
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  std::string data(samples.size() * 4, '\0');
  std::memcpy(data.data(), samples.data(), data.size());
  const std::string fmt = u16(3) + u16(1) + u32(16000) + u32(64000) + u16(4) + u16(32);
  const std::string body = "WAVEfmt " + u32(16) + fmt + "data" + u32(static_cast<uint32_t>(data.size())) + data;
  return "RIFF" + u32(static_cast<uint32_t>(body.size())) + body;
}

// A program copy with the generated whisper model that answers each speech span
// at once (the program takes no decode options) and the real Silero model
// installed, and one saved task.
class CliBadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = sonara::testing::install_generated_whisper(root_, sonara::testing::generated_short_whisper_model());
    sonara::testing::install_generated_distribution(root_, "silero-vad-v4", "silero-onnx", SONARA_SILERO_MODEL);
    fs::create_directories(task_);
    sonara::testing::write_file(task_ / "session.json",
                                R"({"task_id": ")" + id_ + R"(", "created_at": "2025-12-17T13:23:00.000000",
                                    "duration": 2.0, "status": "completed", "result_count": 0, "config": {}})");
  }

  sonara::RunResult retranscribe(double timeout_s = 120.0) const {
    return prog_.run({"-r", id_, "--models-root", root_.string()}, timeout_s);
  }

  fs::path payload() const { return install_ / "payload" / "ggml-small.bin"; }

  // The installed model replaced by `bytes` fails at load, with the load
  // error naming `reason` and the advice to download it again, both for a
  // re-transcription and at a live start; the program ends on its own.
  void expect_refused_by_both_roads(const std::string& bytes, const std::string& reason) const {
    sonara::testing::write_file(payload(), bytes);
    const std::string load_error = "whisper.cpp 无法加载模型 " + payload().string() + ": " + reason;

    sonara::RunResult r = retranscribe();
    EXPECT_FALSE(r.status.signaled) << r.status.returncode() << r.out << r.err;
    EXPECT_NE(r.out.find("转写失败: " + load_error), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("请重新下载该模型"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("转写完成"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(task_ / "full_transcription.json"));

    r = prog_.run({"--models-root", root_.string(), "--transcribe-only"}, 120.0);
    EXPECT_FALSE(r.status.signaled) << r.status.returncode() << r.out << r.err;
    EXPECT_NE(r.out.find(load_error), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("已就绪"), std::string::npos) << r.out;
  }

  CliProgram prog_;
  const fs::path root_ = prog_.dir() / "models";
  fs::path install_;
  const std::string id_ = "20251217_1323_abc123";
  const fs::path task_ = prog_.output_dir() / id_;
};

TEST_F(CliBadInput, TaskAudioOfNaNFailsAtOnceWithTheReadersError) {
  std::vector<float> samples(16000, std::numeric_limits<float>::quiet_NaN());
  sonara::testing::write_file(task_ / "audio.wav", float_wav(samples));
  const auto t0 = std::chrono::steady_clock::now();
  const sonara::RunResult r = retranscribe();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_FALSE(r.status.signaled);
  EXPECT_NE(r.out.find("转写失败: 无法读取音频文件 " + (task_ / "audio.wav").string() + ": 第 0 帧的采样值不是有限数"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_FALSE(fs::exists(task_ / "full_transcription.json"));
}

TEST_F(CliBadInput, CutWhisperFilesAreRefusedAtLoadByBothRoads) {
  const std::string whole = sonara::testing::read_file(payload());
  sonara::testing::make_speech_wav(task_ / "audio.wav", "the quick brown fox jumps over the lazy dog", 16000);

  for (size_t cut : {size_t{48}, size_t{1000}, size_t{70000}, whole.size() - 3}) {
    SCOPED_TRACE(cut);
    expect_refused_by_both_roads(whole.substr(0, cut), "文件不完整");
  }

  // The whole file still loads and re-transcribes.
  sonara::testing::write_file(payload(), whole);
  const sonara::RunResult r = retranscribe(300.0);
  EXPECT_EQ(r.status.returncode(), 0) << r.out << r.err;
  EXPECT_NE(r.out.find("转写完成!"), std::string::npos) << r.out << r.err;
}

// A header whose weight type whisper.cpp has no entry for used to abort the
// program (signal 6); one claiming 65,536 layers made whisper.cpp allocate
// gigabytes before it found the tensors missing. Both are refused at once.
TEST_F(CliBadInput, WhisperFilesWithALyingHeaderAreRefusedAtOnce) {
  const std::string whole = sonara::testing::read_file(payload());
  sonara::testing::make_speech_wav(task_ / "audio.wav", "the quick brown fox jumps over the lazy dog", 16000);
  auto setting = [&](int index, int32_t value) {
    std::string b = whole;
    std::memcpy(b.data() + 4 + 4 * index, &value, 4);
    return b;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"ftype 99", setting(10, 99), "模型参数 ftype 无效: 99"},
      {"65,536 encoder layers", setting(4, 65536), "文件不完整 (文件只有 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = std::chrono::steady_clock::now();
    expect_refused_by_both_roads(c.bytes, c.reason);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  }
}

}  // namespace

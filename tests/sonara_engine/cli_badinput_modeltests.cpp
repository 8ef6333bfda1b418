// The built `sonara` with damaged input. A whisper model in its models root
// cut after its header, inside its vocabulary or inside its tensors, with a
// header that lies about its weight type or its layers, or whole but of a
// shape no whisper model has, fails at load with the load error, both for a
// re-transcription and at a live start; the program ends on its own, never by
// a signal, and the live run never says it is ready.
// A task whose audio holds NaN fails at once with the reader's value error;
// one whose recorded language is not a text is re-transcribed as one without;
// a subtitle file that cannot be written is said in Chinese.
// A task left recording whose state file, once indented, would pass the byte
// limit is kept as it is, in little memory.
// A translation service that redirects to another port is refused before
// anything connects there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <stdexcept>

#include "support/cliprogram.h"
#include "support/loopserver.h"
#include "support/modelfixtures.h"
#include "support/speech.h"
#include "support/testutil.h"
#include "support/whisperfile.h"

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

// The peak resident memory in MB of one run of `prog` with `args`, from the
// kernel's account of the ended child; its output is dropped. The kernel
// counts into it the peak of the memory the child starts in, this process's
// own (posix_spawn shares it until the program is loaded): that peak is reset
// first to what this process holds now, a few tens of MB.
long peak_rss_mb(const CliProgram& prog, const std::vector<std::string>& args) {
  std::ofstream("/proc/self/clear_refs") << "5";
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : prog.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<std::string> argv_strings{prog.program().string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
  };
  std::vector<char*> argv = pointers(argv_strings), envp = pointers(env_strings);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv_strings[0]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("lost the child");
  return usage.ru_maxrss / 1024;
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
  const sonara::testing::ChildCpuWatch cpu;
  const sonara::RunResult r = retranscribe();
  EXPECT_LT(cpu.elapsed(), std::chrono::seconds(30));
  EXPECT_FALSE(r.status.signaled);
  EXPECT_NE(r.out.find("转写失败: 无法读取音频文件 " + (task_ / "audio.wav").string() + ": 第 0 帧的采样值不是有限数"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_FALSE(fs::exists(task_ / "full_transcription.json"));
}

// The recorded language of a hand-edited state file as a number, null, a list
// or a record: the re-transcription failed with the JSON library's own text
// ("[json.exception.type_error.302] type must be string, but is number").
TEST_F(CliBadInput, ATaskLanguageThatIsNoTextCountsAsNone) {
  sonara::testing::make_speech_wav(task_ / "audio.wav", "the quick brown fox jumps over the lazy dog", 16000);
  for (const char* language : {"5", "null", "[\"en\"]", "{}"}) {
    SCOPED_TRACE(language);
    sonara::testing::write_file(task_ / "session.json", R"({"task_id": ")" + id_ + R"(", "status": "completed", )" +
                                                           R"("config": {"source_lang": )" + language + "}}");
    const sonara::RunResult r = retranscribe(300.0);
    EXPECT_EQ(r.status.returncode(), 0) << r.out << r.err;
    EXPECT_NE(r.out.find("转写完成!"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("json.exception"), std::string::npos) << r.out;
  }
}

// A file the system cannot write says why in the user's words, not the C
// library's ("Is a directory", "No such file or directory", "No space left on
// device"): here the subtitle file's name is taken by a folder.
TEST_F(CliBadInput, ASubtitleFileThatCannotBeWrittenIsSaidInChinese) {
  sonara::testing::make_speech_wav(task_ / "audio.wav", "the quick brown fox jumps over the lazy dog", 16000);
  fs::create_directories(task_ / "transcription.srt" / "inside");
  const sonara::RunResult r = retranscribe(300.0);
  EXPECT_NE(r.out.find("转写失败: 无法替换文件: " + (task_ / "transcription.srt").string() + " (目标位置是一个文件夹)"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(r.out.find("Is a directory"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_directory(task_ / "transcription.srt" / "inside"));
  EXPECT_EQ(std::count_if(fs::directory_iterator(task_), fs::directory_iterator(),
                          [](const auto& e) { return e.path().extension() == ".tmp"; }),
            0);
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
      {"65,536 encoder layers", setting(4, 65536), "模型参数 n_audio_layer 超出范围: 65536"},
      {"48 encoder layers where the file holds one", setting(4, 48), "文件不完整 (文件只有 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sonara::testing::ChildCpuWatch cpu;
    expect_refused_by_both_roads(c.bytes, c.reason);
    EXPECT_LT(cpu.elapsed(), std::chrono::seconds(60));
  }
}

// Whole files, every tensor their header names present, of shapes no whisper
// model has: a vocabulary short of whisper.cpp's special tokens aborted the
// program at the first decode (a live run then left its task recording); a text
// context of 65,536 with 1,000 layers took a re-transcription to 2 GB before
// it failed with whisper.cpp's raw "vector::reserve". Each is refused at once,
// in the words of the other model-file faults, and in little memory.
TEST_F(CliBadInput, WholeWhisperFilesOfShapesNoModelHasAreRefusedAtOnce) {
  sonara::testing::make_speech_wav(task_ / "audio.wav", "the quick brown fox jumps over the lazy dog", 16000);
  struct Case {
    const char* name;
    sonara::testing::WhisperFileShape shape;
    const char* reason;
  };
  const Case cases[] = {
      {"a vocabulary of 256", {.n_vocab = 256}, "模型参数 n_vocab 超出范围: 256"},
      {"a vocabulary of 50,000", {.n_vocab = 50000}, "模型参数 n_vocab 超出范围: 50000"},
      {"a text context of 65,536 and 1,000 layers", {.text_ctx = 65536, .text_layers = 1000},
       "模型参数 n_text_ctx 超出范围: 65536"},
      // 145 MB of tiny layers: the check itself once took 490 MB and most of a
      // minute to list them, and then passed the file.
      {"65,535 layers each side", {.state = 1, .heads = 1, .audio_layers = 65535, .text_layers = 65535},
       "模型参数 n_audio_layer 超出范围: 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sonara::testing::ChildCpuWatch cpu;
    expect_refused_by_both_roads(sonara::testing::whisper_file_bytes(c.shape), c.reason);
    EXPECT_LT(cpu.elapsed(), std::chrono::seconds(60));
    const long peak = peak_rss_mb(prog_, {"-r", id_, "--models-root", root_.string()});
    std::cout << "[ peak     ] -r on " << c.name << ": " << peak << " MB\n";
    EXPECT_LT(peak, 300);
  }
}

// A task left recording whose state file holds 2 million short strings 60
// levels deep: 62 MB as written, 316 MB once indented. The recovery at every
// listing keeps the file as it is and says why; building the indented text
// whole before refusing it took each listing to 900 MB (reading it takes
// some 330).
TEST(CliBadInputTasks, ARecoveryThatWouldNotReadBackStaysInLittleMemory) {
  CliProgram prog;
  const std::string id = "20251217_1400_deep01";
  std::string state = R"({"task_id": ")" + id + R"(", "created_at": "2025-12-17T14:00:00.000000", "status": "running", )" +
                      R"("config": {}, "realtime_results": [{"text": "a", "x": )" + std::string(60, '[');
  const std::string item = '"' + std::string(28, 'a') + '"';
  state.reserve(state.size() + 1'999'000 * (item.size() + 1) + 100);
  state += item;
  for (int i = 1; i < 1'999'000; ++i) state += "," + item;
  state += std::string(60, ']') + "}]}";
  fs::create_directories(prog.output_dir() / id);
  sonara::testing::write_file(prog.output_dir() / id / "session.json", state);

  const sonara::RunResult r = prog.run({"--list-tasks"});
  EXPECT_EQ(r.status.returncode(), 0) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("任务 " + id + " 的恢复结果无法再被读取，已保留原 session.json: JSON 文件超出读取上限，未写入: "),
            std::string::npos)
      << r.err.substr(0, 2000);
  EXPECT_NE(r.out.find(id), std::string::npos) << r.out;
  EXPECT_TRUE(sonara::testing::read_file(prog.output_dir() / id / "session.json") == state);
  const long peak = peak_rss_mb(prog, {"--list-tasks"});
  std::cout << "[ peak     ] --list-tasks recovering a 62 MB state file: " << peak << " MB\n";
  EXPECT_LT(peak, 600);
}

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes the
// connections made to it, which accepted() then counts.
class PortWatch {
 public:
  PortWatch() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
  }
  ~PortWatch() { ::close(fd_); }
  int port() const { return port_; }
  int accepted() const {
    int n = 0;
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An LLM service whose every reply is a redirect to another port of the same
// host, one with a listener and one where nothing listens. The client read
// the Location only once it had connected there, so the listener saw a
// connection per attempt, and the closed port gave "网络连接失败" in place of
// the refusal. Now neither is touched and both say what happened.
TEST_F(CliBadInput, ARedirectToAnotherPortIsRefusedBeforeAnythingConnectsThere) {
  sonara::testing::clear_proxy_env();
  sonara::testing::make_speech_wav(task_ / "audio.wav", "the quick brown fox jumps over the lazy dog", 16000);
  PortWatch watched;
  const int closed = [] {
    PortWatch gone;
    return gone.port();
  }();
  for (const int port : {watched.port(), closed}) {
    SCOPED_TRACE(port);
    const std::string target = "http://127.0.0.1:" + std::to_string(port);
    sonara::testing::LoopServer svc([&](httplib::Server& s, sonara::testing::LoopServer& self) {
      s.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
        self.record(req);
        res.status = 307;
        res.set_header("Location", target + req.path);
      });
    });
    const sonara::RunResult r =
        prog_.run({"-r", id_, "--models-root", root_.string(), "--translate", "--translator-type", "llm",
                   "--llm-provider", "custom", "--llm-key", "sk-0f1e2d3c4b5a6978", "--llm-base", svc.url() + "/v1"});
    EXPECT_GE(svc.hits(), 1u);
    EXPECT_NE(r.out.find("服务地址把请求转到了另一个网站，已拒绝 (redirect to another origin refused (" + target + "))"),
              std::string::npos)
        << r.out << r.err;
  }
  EXPECT_EQ(watched.accepted(), 0);
}

}  // namespace

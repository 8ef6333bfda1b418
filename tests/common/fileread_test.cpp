#include "common/fileread.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/audiofile.h"
#include "common/errors.h"
#include "common/jsonio.h"
#include "common/sha256.h"
#include "support/speech.h"
#include "support/testutil.h"

namespace sonara {
namespace {

namespace fs = std::filesystem;
using testing::run_bounded;
using testing::TempDir;
using testing::write_file;

// Long enough for a loaded machine; a reader that waits on a FIFO or reads
// /dev/zero without end never answers within it.
constexpr double kAnswerWithin = 30.0;

std::string refusal(const fs::path& path) {
  return "无法读取文件: " + path.string() + " (不是普通文件，请删除它或换成普通文件)";
}

// Something that is no regular file, put where a reader looks for one.
struct NotAFile {
  const char* name;
  std::function<void(const fs::path&)> make;
};

const NotAFile kNotFiles[] = {
    {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
    {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
    {"a link to a FIFO",
     [](const fs::path& p) {
       const fs::path fifo = p.string() + ".fifo";
       ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
       fs::create_symlink(fifo, p);
     }},
    {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
};

// Every reader of the shared helpers answers what is no regular file at once,
// with its own error, and leaves it where it is; a link to a regular file (a
// user's own file kept elsewhere) is read as that file. Each read runs in a
// bounded child, so a reader that waits or reads without end fails here.
TEST(FileReadTest, WhatIsNoRegularFileIsRefusedAtOnceAndLeftInPlace) {
  struct Reader {
    const char* name;
    std::function<std::string(const fs::path&)> read;
    // The refusal, none for the shared sentence.
    std::function<std::string(const fs::path&)> refused = nullptr;
    bool reads_audio = false;
  };
  const Reader readers[] = {
      {"text", [](const fs::path& p) { return read_text_file(p, JSON_MAX_FILE_BYTES); }},
      {"JSON document", [](const fs::path& p) { return dump_json(read_json_file(p)); }},
      {"JSON members",
       [](const fs::path& p) {
         return dump_json(read_json_members(p, [](std::string_view) { return MemberUse::take; }).members);
       }},
      {"SHA-256", [](const fs::path& p) { return sha256_file_hex(p); }},
      {"audio", [](const fs::path& p) { return std::to_string(read_audio_file(p).frames()); },
       [](const fs::path& p) { return "音频文件不存在: " + p.string(); }, true},
  };
  for (const NotAFile& what : kNotFiles) {
    for (const Reader& reader : readers) {
      SCOPED_TRACE(std::string(reader.name) + " of " + what.name);
      TempDir tmp;
      const fs::path path = tmp / "session.json";
      what.make(path);
      const fs::file_type before = fs::symlink_status(path).type();
      const std::string want = reader.refused ? reader.refused(path) : refusal(path);
      EXPECT_EQ(run_bounded([&] { return reader.read(path); }, kAnswerWithin), "threw: " + want);
      EXPECT_EQ(fs::symlink_status(path).type(), before);
    }
  }
  for (const Reader& reader : readers) {
    SCOPED_TRACE(std::string(reader.name) + " of a link to a regular file");
    TempDir tmp;
    const fs::path path = tmp / "session.json";
    const fs::path kept = tmp / (reader.reads_audio ? "kept.wav" : "kept.json");
    if (reader.reads_audio) {
      testing::make_silence_wav(kept, 0.1);
    } else {
      write_file(kept, "{}");
    }
    fs::create_symlink(kept, path);
    const std::string said = run_bounded([&] { return reader.read(path); }, kAnswerWithin);
    EXPECT_EQ(said.rfind("returned: ", 0), 0u) << said;
  }
}

}  // namespace
}  // namespace sonara

/*
 * Checks the file that records which models are installed or being downloaded, and the small
 * helpers around it. ModelStateFile loads the file on first use, repairs its entries, then serves
 * one models root from memory; update_entry runs a caller's function on an entry and writes the
 * file. The fixture puts the home and data folders in a temporary directory and drives time by a
 * fake clock, so file contents compare exactly. Calling fresh() drops the cache, which is how a
 * test gets a file it wrote itself to be loaded.
 */
#include "sonara_engine/utils/modelstate.h"

#include "sonara_engine/utils/modelstate_internal.h"
#include "sonara_engine/utils/weightkit.h"
#include "sonara_engine/utils/weightkit_internal.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "common/errors.h"
#include "common/logcore.h"
#include "sonara_engine/utils/common.h"
#include "sonara_engine/utils/log.h"
#include "support/testutil.h"

namespace sonara::weightkit {
namespace {

namespace fs = std::filesystem;
using sonara::testing::ScopedCwd;
using sonara::testing::ScopedEnv;
using sonara::testing::TempDir;

// 2023-11-14T22:13:20 UTC, a whole second.
const auto kStart = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

// Member order carries meaning: the environment overrides take their paths from tmp_, and mm_
// holds a pointer to clock_. Members die in reverse order, so the manager goes before the clock
// and the overrides before the folder.
class ModelStateTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  // A new ModelManagement on this fixture's clock: what a new process would
  // start from.
  void fresh() {
    ModelManagementSeams seams;
    // The manager gets the address of the fixture's clock, so advancing clock_ later is seen by
    // the manager at once.
    seams.clock = &clock_;
    mm_ = std::make_unique<ModelManagement>(std::move(seams));
  }
  ModelManagement& mm() { return *mm_; }
  // Refers into the current manager, so a reference kept across fresh() would dangle. The tests
  // call state() again each time.
  ModelStateFile& state() { return mm_->context().state; }
  fs::path data_dir() const { return tmp_.path() / "xdg" / APP_NAME; }
  fs::path state_file() const { return data_dir() / "model_state.json"; }
  void write_state(const std::string& text) {
    // A test may write the file before the manager has created its folder.
    fs::create_directories(data_dir());
    sonara::testing::write_file(state_file(), text);
  }
  // Reads from disk, past the cache, so a test can tell what was saved from what is only in
  // memory.
  Json read_state() const { return parse_json(sonara::testing::read_file(state_file())); }

  TempDir tmp_;
  ScopedEnv xdg_{"XDG_DATA_HOME", (tmp_.path() / "xdg").string()};
  ScopedEnv home_{"HOME", (tmp_.path() / "home").string()};
  ScopedEnv models_env_{MODELS_ROOT_ENV, std::nullopt};
  FakeClock clock_{kStart};
  std::unique_ptr<ModelManagement> mm_;
  const std::string root_ = "/models/a";
};

TEST_F(ModelStateTest, ProviderPreference) {
  struct Case {
    std::optional<std::string> in;
    std::string want;
  };
  // Surrounding blanks and case are dropped, and a missing or blank value means "auto".
  const Case cases[] = {{std::nullopt, "auto"}, {"", "auto"},         {"   ", "auto"},
                        {"AUTO", "auto"},       {" CUDA ", "cuda"}, {"coreml", "coreml"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.value_or("<none>"));
    EXPECT_EQ(_normalize_provider_preference(c.in), c.want);
  }
}

TEST_F(ModelStateTest, ModelsRootRules) {
  fs::create_directories(tmp_.path() / "home");
  fs::create_directories(tmp_.path() / "cwd");
  ScopedCwd cwd(tmp_.path() / "cwd");
  const fs::path default_root = data_dir() / "model";
  // The working directory comes back with symbolic links resolved, so the expected path must be
  // resolved too, or a linked temporary folder would break the comparison.
  const fs::path cwd_abs = fs::canonical(tmp_.path() / "cwd");
  {
    ScopedEnv env(MODELS_ROOT_ENV, (tmp_.path() / "envroot").string());
    // The variable is set but ignored here; it counts only when the second argument is true.
    EXPECT_EQ(mm().resolve_models_root(), default_root);
    EXPECT_EQ(mm().get_effective_models_root(), default_root.string());
    EXPECT_EQ(mm().resolve_models_root(std::nullopt, true), tmp_.path() / "envroot");
    EXPECT_TRUE(fs::is_directory(tmp_.path() / "envroot"));
    // A path given by the caller wins over the variable, even when the variable is allowed.
    EXPECT_EQ(mm().resolve_models_root(std::string("given"), true), cwd_abs / "given");
  }
  {
    // An empty variable counts as unset, so the default root is used.
    ScopedEnv env(MODELS_ROOT_ENV, "");
    EXPECT_EQ(mm().resolve_models_root(std::nullopt, true), default_root);
  }
  // Asking for a root also creates it, as the next check shows.
  EXPECT_EQ(mm().resolve_models_root(std::string("models")), cwd_abs / "models");
  EXPECT_TRUE(fs::is_directory(cwd_abs / "models"));
  // The tilde follows HOME, which the fixture points into the temporary folder.
  EXPECT_EQ(mm().resolve_models_root(std::string("~/m")), tmp_.path() / "home" / "m");
  // An empty string is a relative path and means the working directory, whereas no value means the
  // default root.
  EXPECT_EQ(mm().resolve_models_root(std::string("")), cwd_abs);
  EXPECT_TRUE(fs::is_directory(default_root));

  // A regular file cannot serve as a root, so this must be an error rather than a path that fails
  // later.
  sonara::testing::write_file(tmp_.path() / "cwd" / "afile", "x");
  EXPECT_THROW(mm().resolve_models_root(std::string("afile")), FileSystemError);
}

TEST_F(ModelStateTest, CatalogAndStatePathsCreateOnlyTheFolder) {
  EXPECT_EQ(mm().get_model_catalog_path(), (data_dir() / "model_catalog.json").string());
  EXPECT_EQ(mm().get_model_state_path(), state_file().string());
  // Asked again now that the folder exists, which must not be an error.
  EXPECT_EQ(mm().get_model_state_path(), state_file().string());
  EXPECT_TRUE(fs::is_directory(data_dir()));
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_FALSE(fs::exists(data_dir() / "model_catalog.json"));
}

TEST_F(ModelStateTest, TimestampsAndErrorRecords) {
  // A whole second has no fraction; after 1500 microseconds the fraction appears with six digits,
  // .001500.
  EXPECT_EQ(state().now_iso(), "2023-11-14T22:13:20+00:00");
  clock_.advance(std::chrono::microseconds(1500));
  EXPECT_EQ(state().now_iso(), "2023-11-14T22:13:20.001500+00:00");
  // The root is not part of the key. Entries of different roots are kept apart by the file's
  // models_root instead.
  EXPECT_EQ(_state_key("/a", "m", "d"), _state_key("/b", "m", "d"));
  EXPECT_EQ(_state_key("/a", "whisper-small", "pywhispercpp-ggml"), "whisper-small/pywhispercpp-ggml");

  // A missing and an empty detail are both replaced by the message, so the record always has some
  // detail.
  for (const std::optional<std::string>& detail : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Json e = _build_error_info(state().now_iso(), "network_error", "连接失败", detail);
    EXPECT_EQ(dump_json(e, -1),
              R"({"code":"network_error","message":"连接失败","detail":"连接失败","at":"2023-11-14T22:13:20.001500+00:00"})");
  }
  EXPECT_EQ(_build_error_info(state().now_iso(), "x", "m", "d")["detail"], "d");
}

TEST_F(ModelStateTest, ErrorClassification) {
  struct Case {
    const char* message;
    const char* code;
  };
  // The order of the rules shows where a text fits two of them: "SHA256 mismatch after timeout" is
  // a checksum failure, not a network one. Letter case is ignored, as in "NOT DOWNLOADABLE". Text
  // that fits no rule, the empty one included, becomes install_failed.
  const Case cases[] = {
      {"未安装 modelscope，无法下载", "dependency_missing"},
      {"未安装 voxmill，请先确保依赖已正确安装。", "dependency_missing"},
      {"ImportError: no module", "dependency_missing"},
      {"文件校验失败", "checksum_failed"},
      {"下载产物 SHA256 不匹配: 期望 a, 实际 b", "checksum_failed"},
      {"SHA256 mismatch after timeout", "checksum_failed"},
      {"Checksum bad", "checksum_failed"},
      {"该模型不可下载", "not_downloadable"},
      {"模型 `x` 的 distribution `y` 当前尚未提供自动下载。", "not_downloadable"},
      {"NOT DOWNLOADABLE", "not_downloadable"},
      {"无法连接服务器", "network_error"},
      {"下载失败", "network_error"},
      {"Connection reset", "network_error"},
      {"request timeout", "network_error"},
      {"Network unreachable", "network_error"},
      {"运行入口不存在: /x", "install_failed"},
      {"", "install_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(_classify_model_error(c.message), c.code);
  }
}

TEST_F(ModelStateTest, IntegerReading) {
  struct Case {
    Json in;
    int64_t want;
  };
  // Empty values such as null, "" and [] read as 0. Numbers are cut towards zero, so -1.9 gives
  // -1. Strings may have blanks around them and a sign.
  const Case cases[] = {{Json(), 0},     {Json(false), 0},   {Json(true), 1},       {Json(42), 42},
                        {Json(1.9), 1},  {Json(-1.9), -1},   {Json(" 4096 "), 4096}, {Json("-7"), -7},
                        {Json(""), 0},   {Json::array(), 0}, {Json("+5"), 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    EXPECT_EQ(_read_int(c.in), c.want);
  }
  // A string must be a whole integer, so "1.5" fails although the number 1.9 is accepted, and a
  // filled array fails although an empty one is 0.
  for (const Json& bad : {Json("abc"), Json("1.5"), Json::array({1}), Json("12abc"), Json("-")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(_read_int(bad), ValueError);
  }
}

TEST_F(ModelStateTest, EntryRepairs) {
  // Two sources of time are told apart. "NOW" is the value passed in, used to fill gaps and to
  // stamp an interrupted download; "AT" in the expected text stands for the clock's time, used in
  // records built from scratch.
  const std::string now = "NOW";
  const std::string at = state().now_iso();
  struct Case {
    const char* name;
    std::string key;
    const char* raw;
    // Null for the queued and resolving rows, which are checked on a few fields instead.
    const char* want;  // the repaired entry, compact
    // Filling in missing fields does not count as a change. Interrupting a download, rebuilding a
    // text error or replacing an unreadable size does.
    bool changed;
  };
  // Trace of the second row: status "downloading" becomes "error" and the phase "interrupted", the
  // sizes 5 and 9 and the file name stay, updated_at becomes NOW, and a last_error with code
  // "interrupted" is added. The install folder is kept.
  const Case cases[] = {
      {"installed entry without download record", "m/d", R"({"installed":true,"status":"installed"})",
       R"({"model_id":"m","distribution_id":"d","installed":true,"status":"installed","install_dir":null,"entry_path":null,"installed_at":null,"verified_at":null,"download":{"phase":"idle","current_size":0,"target_size":0,"filename":null,"updated_at":"NOW"},"last_error":null})",
       false},
      {"download under way is interrupted", "m/d",
       R"({"status":"downloading","installed":false,"install_dir":"/x","download":{"phase":"downloading","current_size":5,"target_size":9,"filename":"f","updated_at":"T"}})",
       R"({"model_id":"m","distribution_id":"d","installed":false,"status":"error","install_dir":"/x","entry_path":null,"installed_at":null,"verified_at":null,"download":{"phase":"interrupted","current_size":5,"target_size":9,"filename":"f","updated_at":"NOW"},"last_error":{"code":"interrupted","message":"上次模型准备在完成前被中断。","detail":"interrupted","at":"AT"}})",
       true},
      {"queued is interrupted too", "m/d", R"({"status":"queued"})", nullptr, true},
      {"resolving is interrupted too", "m/d", R"({"status":"resolving"})", nullptr, true},
      {"plain text error", "m/d", R"({"last_error":"boom"})",
       R"({"model_id":"m","distribution_id":"d","installed":false,"status":"not_installed","install_dir":null,"entry_path":null,"installed_at":null,"verified_at":null,"download":{"phase":"idle","current_size":0,"target_size":0,"filename":null,"updated_at":"NOW"},"last_error":{"code":"install_failed","message":"boom","detail":"boom","at":"AT"}})",
       true},
      {"error with only a code", "m/d", R"({"last_error":{"code":"network_error"}})",
       R"({"model_id":"m","distribution_id":"d","installed":false,"status":"not_installed","install_dir":null,"entry_path":null,"installed_at":null,"verified_at":null,"download":{"phase":"idle","current_size":0,"target_size":0,"filename":null,"updated_at":"NOW"},"last_error":{"code":"network_error","message":"模型处理失败。","detail":null,"at":"NOW"}})",
       false},
      {"key without slash", "solo", R"({})",
       R"({"model_id":"solo","distribution_id":"","installed":false,"status":"not_installed","install_dir":null,"entry_path":null,"installed_at":null,"verified_at":null,"download":{"phase":"idle","current_size":0,"target_size":0,"filename":null,"updated_at":"NOW"},"last_error":null})",
       false},
      {"own ids win over the key", "solo", R"({"model_id":"m2","distribution_id":"d2","extra":1})",
       R"({"model_id":"m2","distribution_id":"d2","installed":false,"status":"not_installed","install_dir":null,"entry_path":null,"installed_at":null,"verified_at":null,"download":{"phase":"idle","current_size":0,"target_size":0,"filename":null,"updated_at":"NOW"},"last_error":null})",
       false},
      {"unreadable target size", "m/d", R"({"download":{"phase":"finished","current_size":"12","target_size":"many"}})",
       R"({"model_id":"m","distribution_id":"d","installed":false,"status":"not_installed","install_dir":null,"entry_path":null,"installed_at":null,"verified_at":null,"download":{"phase":"finished","current_size":12,"target_size":0,"filename":null,"updated_at":"NOW"},"last_error":null})",
       true},
      // Repaired like the target size instead of failing every later load.
      {"unreadable current size", "m/d", R"({"download":{"current_size":"lots","target_size":100,"filename":"a.bin"}})",
       R"({"model_id":"m","distribution_id":"d","installed":false,"status":"not_installed","install_dir":null,"entry_path":null,"installed_at":null,"verified_at":null,"download":{"phase":"idle","current_size":0,"target_size":100,"filename":"a.bin","updated_at":"NOW"},"last_error":null})",
       true},
      {"download record not an object", "m/d", R"({"download":[1,2]})",
       R"({"model_id":"m","distribution_id":"d","installed":false,"status":"not_installed","install_dir":null,"entry_path":null,"installed_at":null,"verified_at":null,"download":{"phase":"idle","current_size":0,"target_size":0,"filename":null,"updated_at":"AT"},"last_error":null})",
       true},
      {"odd types keep their text", "m/d", R"({"status":7,"installed":"yes","download":{"phase":true,"current_size":2.7}})",
       R"({"model_id":"m","distribution_id":"d","installed":true,"status":"7","install_dir":null,"entry_path":null,"installed_at":null,"verified_at":null,"download":{"phase":"True","current_size":2,"target_size":0,"filename":null,"updated_at":"NOW"},"last_error":null})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [entry, changed] = _normalize_state_entry(clock_, c.key, parse_json(c.raw), now);
    EXPECT_EQ(changed, c.changed);
    if (c.want) {
      // The pattern includes the quotes, so it replaces just the whole string "AT" and leaves the
      // lowercase "at" key alone.
      std::string want = std::regex_replace(std::string(c.want), std::regex("\"AT\""), "\"" + at + "\"");
      EXPECT_EQ(dump_json(entry, -1), want);
    } else {
      // The outcome shared by every status that means work was under way when the process ended.
      EXPECT_EQ(entry["status"], "error");
      EXPECT_EQ(entry["download"]["phase"], "interrupted");
      EXPECT_EQ(entry["last_error"]["code"], "interrupted");
    }
  }
}

TEST_F(ModelStateTest, FirstReadWritesAFreshFileWithExactBytes) {
  // The last argument is the target size for an entry that does not exist yet. The entry is
  // returned but not stored, which is why the file below has empty entries.
  Json entry = state().get_entry(root_, "m", "d", 4096);
  EXPECT_EQ(entry["status"], "not_installed");
  EXPECT_EQ(entry["download"]["phase"], "idle");
  EXPECT_EQ(entry["download"]["target_size"], 4096);
  // Pins the layout byte for byte: two-space indent, key order and the final newline.
  EXPECT_EQ(sonara::testing::read_file(state_file()),
            "{\n  \"schema_version\": 1,\n  \"updated_at\": \"2023-11-14T22:13:20+00:00\",\n"
            "  \"models_root\": \"/models/a\",\n  \"entries\": {}\n}\n");

  // Moves the clock so that the second write can be told from the first by its updated_at.
  clock_.advance(std::chrono::seconds(1));
  // An updater that does nothing still stores the entry, here with a target size of 7.
  Json copy = state().update_entry(root_, "m", "d", [](Json&) {}, 7);
  // The result is a copy: this change must reach neither the file nor the cache, as the checks
  // below show.
  copy["status"] = "changed by caller";
  Json file = read_state();
  EXPECT_EQ(file["updated_at"], "2023-11-14T22:13:21+00:00");
  EXPECT_EQ(file["entries"]["m/d"]["download"]["target_size"], 7);
  EXPECT_EQ(file["entries"]["m/d"]["status"], "not_installed");
  EXPECT_EQ(state().get_entry(root_, "m", "d")["status"], "not_installed");
  const std::string text = sonara::testing::read_file(state_file());
  // Also shows that model_id comes first within an entry.
  EXPECT_NE(text.find("\"entries\": {\n    \"m/d\": {\n      \"model_id\": \"m\","), std::string::npos);
}

TEST_F(ModelStateTest, AnotherRootStartsAfresh) {
  state().update_entry("/models/a", "m", "d", [](Json& e) { e["status"] = "installed"; });
  EXPECT_EQ(read_state()["entries"].size(), 1u);
  // A mere read for another root is enough to drop the old entries and write a new file.
  state().get_entry("/models/b", "m", "d");
  Json file = read_state();
  EXPECT_EQ(file["models_root"], "/models/b");
  EXPECT_TRUE(file["entries"].empty());
  // Going back does not revive the earlier entry, because the file holds one root at a time.
  EXPECT_EQ(state().get_entry("/models/a", "m", "d")["status"], "not_installed");
  EXPECT_EQ(read_state()["models_root"], "/models/a");
}

TEST_F(ModelStateTest, LoadRepairsAndRewritesOnlyWhenNeeded) {
  struct Case {
    const char* name;
    std::string file;
    bool rewritten;
  };
  // Left open at the end: each row adds its entries value and the closing brace. Version 9 is
  // deliberately not the version 1 that a write produces.
  const std::string head = R"({"schema_version":9,"updated_at":"U","models_root":"/models/a","entries":)";
  // The clean row lacks many fields and has the other version, yet it must not be rewritten. The
  // rest are rewritten because something was replaced or, in the last row, because the file names
  // no root.
  const Case cases[] = {
      {"clean", head + R"({"m/d":{"status":"installed","installed":true}})" + "}", false},
      {"entry that is text", head + R"({"m/d":"oops","n/e":{}})" + "}", true},
      {"entries not an object", head + "[1]}", true},
      {"interrupted download", head + R"({"m/d":{"status":"downloading"}})" + "}", true},
      {"not an object at all", R"([1,2])", true},
      {"no models root", R"({"entries":{}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a new manager the cached state would answer and the file written next would not be
    // looked at.
    fresh();
    write_state(c.file);
    // Loading happens here, on first access; the returned entry does not matter.
    state().get_entry(root_, "m", "d");
    const std::string after = sonara::testing::read_file(state_file());
    // Compares bytes, so a rewrite with equal meaning but other formatting would also show.
    EXPECT_EQ(after != c.file, c.rewritten);
  }
  // What the interrupted entry reads back as.
  fresh();
  write_state(head + R"({"m/d":{"status":"resolving","installed":true,"download":{"target_size":10,"current_size":3}}})" + "}");
  Json e = state().get_entry(root_, "m", "d");
  EXPECT_EQ(e["status"], "error");
  // The installed flag survives the interruption; only the status turns into an error.
  EXPECT_EQ(e["installed"], true);
  EXPECT_EQ(e["download"]["current_size"], 3);
  EXPECT_EQ(e["last_error"]["message"], "上次模型准备在完成前被中断。");
  EXPECT_EQ(read_state()["entries"]["m/d"]["status"], "error");
  // The repair rewrote the file, which replaced version 9 by the current one.
  EXPECT_EQ(read_state()["schema_version"], 1);
}

TEST_F(ModelStateTest, CacheIsTheAuthorityForItsRoot) {
  // Fills the cache for this root before the file is changed behind its back.
  state().update_entry(root_, "m", "d", [](Json& e) { e["status"] = "installed"; });
  // Another process's write is not seen and is overwritten by the next write.
  write_state(R"({"models_root":"/models/a","entries":{"x/y":{}}})");
  EXPECT_EQ(state().get_entry(root_, "m", "d")["status"], "installed");
  // Changes nothing itself, but writes out the whole cached state, which has no "x/y".
  state().update_entry(root_, "m", "d", [](Json&) {});
  EXPECT_FALSE(read_state()["entries"].contains("x/y"));
}

TEST_F(ModelStateTest, UnreadableFileIsMovedAsideAndAFreshOneStarted) {
  // Cut off after an opening brace, as a half-written file would be.
  const std::string broken = "{\"models_root\": \"/models/a\", \"entries\": {";
  write_state(broken);
  LogCapture capture(logger());
  Json e = state().get_entry(root_, "m", "d");
  EXPECT_EQ(e["status"], "not_installed");
  // The read itself has already put a fresh file in place of the broken one.
  Json restarted = read_state();
  EXPECT_EQ(restarted["models_root"], root_);
  std::vector<fs::path> aside;
  for (const auto& f : fs::directory_iterator(data_dir())) {
    if (f.path().filename().string().rfind("model_state.json.broken-", 0) == 0) aside.push_back(f.path());
  }
  // Stops the test here if the count is off, because aside[0] is used next.
  ASSERT_EQ(aside.size(), 1u);
  // The broken text must survive unchanged, so that it can still be inspected.
  EXPECT_EQ(sonara::testing::read_file(aside[0]), broken);
  auto warnings = capture.messages_at(LogLevel::kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  // The warning has to name the new path, or the user could not find the old data.
  EXPECT_NE(warnings[0].find(aside[0].string()), std::string::npos);

  // A second broken file of the same second gets a name of its own.
  fresh();
  write_state("not json");
  // The clock has not moved since the first broken file, so the time alone cannot make the names
  // differ.
  state().get_entry(root_, "m", "d");
  int kept = 0;
  for (const auto& f : fs::directory_iterator(data_dir())) {
    if (f.path().filename().string().rfind("model_state.json.broken-", 0) == 0) ++kept;
  }
  EXPECT_EQ(kept, 2);
}

TEST_F(ModelStateTest, EveryUnreadableDocumentIsMovedAside) {
  // Documents the JSON library refuses in other ways than a syntax error used
  // to escape the move aside, and every later load failed again.
  struct Case {
    const char* name;
    std::string text;
    // Positions count from 1. In the first row 60 characters come before 1e999, whose last digit
    // is column 65. In the third row the bad byte follows 17 characters, hence column 18. In the
    // last row 17 characters and 30000000 letters precede the control character, hence 30000018.
    const char* says;  // in the warning
  } const cases[] = {
      {"number beyond double", R"({"models_root": "/models/a", "entries": {"m/d": {"percent": 1e999}}})",
       "第 1 行第 65 列（第 65 字节）: number overflow parsing '1e999'"},
      {"hostile nesting", "{\"entries\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
       "JSON 嵌套超过 64 层"},
      {"invalid UTF-8", "{\"models_root\": \"\xff\"}", "第 1 行第 18 列（第 18 字节）: "},
      {"a number of 10 million digits",
       R"({"models_root": "/models/a", "entries": {"m/d": {"percent": )" + std::string(10'000'000, '9') + "}}}",
       "（共 10000000 字节）"},
      {"a string of 30 MB ending in a control character",
       R"({"models_root": ")" + std::string(30'000'000, 'a') + "\x01\"}", "第 1 行第 30000018 列"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each document needs a manager with an empty cache, or it would not be parsed at all.
    fresh();
    write_state(c.text);
    LogCapture capture(logger());
    EXPECT_EQ(state().get_entry(root_, "m", "d")["status"], "not_installed");
    EXPECT_EQ(read_state()["models_root"], root_);
    // The warning says where the fault lies, in one short line.
    const auto warnings = capture.messages_at(LogLevel::kWarning);
    ASSERT_EQ(warnings.size(), 1u);
    // The data folder's path appears in the text, so it is allowed for; 500 more bytes leave no
    // room for quoting the ten million digits or the 30 MB string.
    EXPECT_LT(warnings[0].size(), data_dir().string().size() + 500) << warnings[0].substr(0, 1000);
    EXPECT_NE(warnings[0].find(c.says), std::string::npos) << warnings[0].substr(0, 1000);
  }
  int kept = 0;
  for (const auto& f : fs::directory_iterator(data_dir())) {
    if (f.path().filename().string().rfind("model_state.json.broken-", 0) == 0) ++kept;
  }
  // One kept file for each of the five documents. All were moved at the same clock time, so an
  // overwritten name would lower the count.
  EXPECT_EQ(kept, 5);
}

TEST_F(ModelStateTest, FailingUpdaterWritesNothingButKeepsItsChangeInMemory) {
  // Creates the file first, so that there are bytes to compare after the failed update.
  state().get_entry(root_, "m", "d");
  const std::string before = sonara::testing::read_file(state_file());
  EXPECT_THROW(state().update_entry(root_, "m", "d",
                                   [](Json& e) {
                                     // The updater works on the cached entry itself, so this
                                     // assignment stays when the exception leaves; only the write
                                     // is skipped.
                                     e["status"] = "half";
                                     throw ValueError("updater failed");
                                   }),
               ValueError);
  EXPECT_EQ(sonara::testing::read_file(state_file()), before);
  // Answered from memory: the file still has no such entry.
  EXPECT_EQ(state().get_entry(root_, "m", "d")["status"], "half");
}

TEST_F(ModelStateTest, ConcurrentUpdatesLoseNothing) {
  constexpr int kThreads = 6;
  constexpr int kUpdates = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kUpdates; ++i) {
        // Six threads share three distributions, for example threads 0 and 3 both use d0, so the
        // test mixes rivals for one entry with writers of different ones.
        const std::string dist = "d" + std::to_string(t % 3);
        // Reading and adding happen inside the updater; two of them running at once on one entry
        // could both read the same count and lose a step.
        state().update_entry(root_, "m", dist, [](Json& e) {
          e["download"]["current_size"] = e["download"]["current_size"].get<int64_t>() + 1;
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  fresh();
  // Taken from the file, so the sum shows what was saved and not just what the cache held.
  Json file = read_state();
  int64_t total = 0;
  for (const auto& e : file["entries"]) total += e["download"]["current_size"].get<int64_t>();
  // 6 threads times 40 updates make 240, or 80 for each of the three entries.
  EXPECT_EQ(total, kThreads * kUpdates);
  EXPECT_EQ(file["entries"].size(), 3u);
}

}  // namespace
}  // namespace sonara::weightkit

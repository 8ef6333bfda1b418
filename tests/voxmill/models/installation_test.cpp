/*
 * Exercises the model store on disk: finding the models root, writing and reading install state,
 * removing models, hashing and checking downloads, and unpacking them into a staging folder. The
 * small builders at the top feed the rest: JSON manifests are parsed into a ResolvedDistribution,
 * and install_demo turns that into a folder which StoreTest reads back or removes through query_.
 * Tests work in their own TempDir, so no state passes between them. Error texts are compared in
 * full or by fragment, so rewording a message in the library breaks tests here.
 */
#include "voxmill/models/installation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <zip.h>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/sha256.h"
#include "common/userdirs.h"
#include "support/testutil.h"

namespace voxmill {
namespace {

namespace fs = std::filesystem;
using sonara::Json;
using sonara::testing::ScopedCwd;
using sonara::testing::ScopedEnv;
using sonara::testing::TempDir;
using sonara::testing::read_file;
using sonara::testing::write_file;

// The null size and sha256 mean that nothing is declared, so artifact checks pass for whatever
// file is supplied. with_artifact and resolved_with start from this JSON and overwrite single
// keys, so its key names must keep matching what from_dict reads.
Json demo_distribution(const std::string& id) {
  return Json{{"id", id},
              {"engine", "pywhispercpp"},
              {"source", {{"provider", "modelscope"}, {"repo_id", "team/demo"}, {"remote_path", "m.bin"}}},
              {"artifact", {{"kind", "file"}, {"size", nullptr}, {"sha256", nullptr}}},
              {"install", {{"target_relpath", "payload/m.bin"}}},
              {"runtime",
               {{"entry_relpath", "payload/m.bin"},
                {"files", {{"model", "payload/m.bin"}, {"extra", "payload/extra.txt"}}},
                {"required_files", {"payload/req1.txt", "payload/req2.txt"}}}}};
}

// The two distributions differ only in id. With d1 as the default, a query that names no
// distribution resolves to d1, which many expectations below rely on.
Json demo_manifest() {
  return Json{{"model_id", "demo"},
              {"kind", "asr"},
              {"default_distribution", "d1"},
              {"distributions", {demo_distribution("d1"), demo_distribution("d2")}}};
}

// Goes through from_dict rather than filling the structs by hand, so the parser's own defaults and
// checks apply to the fixtures too.
ResolvedDistribution demo_resolved(const std::string& dist = "d1") {
  ModelManifest m = ModelManifest::from_dict(demo_manifest());
  return ResolvedDistribution{m, m.get_distribution(dist), std::nullopt};
}

// A complete installed folder of demo/<dist> under root.
fs::path install_demo(const fs::path& root, const std::string& dist = "d1") {
  fs::path dir = root / "demo" / dist;
  // Writes the entry file and both required files but not payload/extra.txt, which the manifest
  // lists under runtime files. Loading this folder still succeeds, so a runtime file that is
  // merely listed is not treated as required.
  write_file(dir / "payload/m.bin", "weights");
  write_file(dir / "payload/req1.txt", "1");
  write_file(dir / "payload/req2.txt", "2");
  ResolvedDistribution r = demo_resolved(dist);
  // A folder counts as a readable install only with both this manifest copy and the state file;
  // removing either one makes get_installed_model fail with a file-not-found kind.
  write_file(dir / MANIFEST_FILENAME, r.manifest.to_json());
  _write_install_state(dir, r);
  return dir;
}

// Catalog and models root sit side by side in one temporary folder. query_ leaves the distribution
// unset, so tests copy it and set that field when they want something other than the default.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(tmp_ / "catalog/demo.json", demo_manifest().dump(2));
    root_ = tmp_ / "models";
    fs::create_directories(root_);
    query_.models_root = root_;
    query_.catalog_dir = tmp_ / "catalog";
  }
  TempDir tmp_;
  fs::path root_;
  ModelQuery query_;
};

// ---- Models root ----

TEST(ModelsRootTest, Table) {
  TempDir tmp;
  fs::create_directories(tmp / "home");
  fs::create_directories(tmp / "real");
  fs::create_symlink(tmp / "real", tmp / "link");
  // HOME serves the ~ cases and XDG_DATA_HOME the per-user default. Both are redirected into the
  // temporary folder so the result does not depend on the account running the test.
  ScopedEnv home("HOME", (tmp / "home").string());
  ScopedEnv xdg("XDG_DATA_HOME", (tmp / "xdg").string());
  // Relative roots are resolved against the current folder, so \"rel\" has to come out as
  // real/rel.
  ScopedCwd cwd(tmp / "real");
  const fs::path fallback = tmp / "xdg/voxmill/models";
  struct Case {
    const char* name;
    // nullopt removes the variable while \"\" sets it to an empty value. Both lead to the default,
    // whereas an empty path given as the argument means the current folder; the two kinds of empty
    // must not be merged.
    std::optional<std::string> env;
    std::optional<fs::path> arg;
    fs::path want;
  };
  const std::vector<Case> cases = {
      {"unset: per-user default", std::nullopt, std::nullopt, fallback},
      {"empty variable counts as unset", "", std::nullopt, fallback},
      {"variable with ~", "~/m", std::nullopt, tmp / "home/m"},
      {"relative variable", "rel", std::nullopt, tmp / "real/rel"},
      {"argument wins", "~/m", tmp / "arg", tmp / "arg"},
      {"explicit empty is the current folder", "~/m", fs::path(""), tmp / "real"},
      {"links and .. resolved", std::nullopt, tmp / "link/sub/../x", tmp / "real/x"},
      {"bare ~", std::nullopt, fs::path("~"), tmp / "home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(MODELS_ROOT_ENV, c.env);
    // weakly_canonical accepts paths that do not exist yet and resolves links in the part that
    // does, which matters where the temporary folder is itself reached through a link. It also
    // turns link/sub/../x into real/x.
    EXPECT_EQ(get_models_root(c.arg), fs::weakly_canonical(c.want));
    EXPECT_FALSE(fs::exists(fallback)) << "nothing is created";
  }
}

TEST(ModelsRootTest, InstallDirAndRefusedIds) {
  TempDir tmp;
  EXPECT_EQ(_distribution_install_dir("whisper-small", "pywhispercpp-ggml", tmp.path()),
            fs::canonical(tmp.path()) / "whisper-small" / "pywhispercpp-ggml");
  // Either id may be the bad one. Separators, dot names and empty strings are refused because each
  // id must be exactly one folder level below the root; a backslash is refused as well, though
  // POSIX allows it in a file name.
  for (auto [m, d] : std::vector<std::pair<std::string, std::string>>{
           {"../x", "d"}, {"a/b", "d"}, {"", "d"}, {".", "d"}, {"..", "d"}, {"m", "../d"}, {"m", "a\\b"}, {"m", ""}}) {
    SCOPED_TRACE(m + " | " + d);
    EXPECT_THROW(_distribution_install_dir(m, d, tmp.path()), sonara::ValueError);
  }
}

// ---- Install state and layout ----

TEST(InstallStateTest, ExactBytes) {
  struct Case {
    std::chrono::microseconds at;
    std::string stamp;
  };
  using namespace std::chrono;
  // 1735787045 seconds after the epoch is 2025-01-02 03:04:05 UTC. The fraction is left out when
  // it is zero and otherwise printed with six digits.
  const std::vector<Case> cases = {
      {duration_cast<microseconds>(seconds(1735787045)), "2025-01-02T03:04:05+00:00"},
      {duration_cast<microseconds>(seconds(1735787045)) + microseconds(123456), "2025-01-02T03:04:05.123456+00:00"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // The fixed clock makes installed_at predictable, which is what allows the whole file to be
    // compared byte for byte.
    sonara::FakeClock clock{system_clock::time_point(c.at)};
    ModelManifest m = ModelManifest::from_dict(demo_manifest());
    m.model_id = "模型";  // raw non-ASCII
    _write_install_state(tmp.path(), ResolvedDistribution{m, m.get_distribution("d2"), std::nullopt}, clock);
    // Pins the key order, the two-space indent, the unescaped UTF-8 and the absence of a trailing
    // newline.
    EXPECT_EQ(read_file(tmp / STATE_FILENAME),
              "{\n  \"model_id\": \"模型\",\n  \"distribution_id\": \"d2\",\n  \"installed_at\": \"" + c.stamp + "\"\n}");
  }
}

TEST_F(StoreTest, LayoutChecksEntryFirstThenRequiredFilesInOrder) {
  fs::path dir = install_demo(root_);
  // Binding a reference to a member of the returned temporary keeps the whole temporary alive
  // until the test ends, provided distribution is held by value.
  const DistributionManifest& d = demo_resolved().distribution;
  // Both required files go, yet the message names req1.txt: checking stops at the first one
  // missing in manifest order.
  fs::remove(dir / "payload/req1.txt");
  fs::remove(dir / "payload/req2.txt");
  try {
    _validate_installed_layout(dir, d);
    FAIL();
  } catch (const sonara::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "缺少必需文件: " + (dir / "payload/req1.txt").string());
  }
  // Three files are now missing and the entry is the one reported, which shows it is looked at
  // before the required files.
  fs::remove(dir / "payload/m.bin");
  try {
    _validate_installed_layout(dir, d);
    FAIL();
  } catch (const sonara::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "运行入口不存在: " + (dir / "payload/m.bin").string());
  }
}

TEST_F(StoreTest, LoadedRecordKeepsTheCallersPathFormAndListsMissingRuntimeFiles) {
  install_demo(root_);
  // The relative path below is resolved from the models root, and the record must carry it on
  // unchanged instead of making it absolute.
  ScopedCwd cwd(root_);
  InstalledModel m = load_installed_model("demo/d1");
  EXPECT_EQ(m.install_dir, fs::path("demo/d1"));
  EXPECT_EQ(m.entry_path, fs::path("demo/d1/payload/m.bin"));
  // extra.txt does not exist on disk but still appears, so a caller has to check a runtime file's
  // presence before opening it.
  EXPECT_EQ(m.runtime_files, (Json{{"model", "demo/d1/payload/m.bin"}, {"extra", "demo/d1/payload/extra.txt"}}));
  EXPECT_EQ(m.distribution.id, "d1");
  EXPECT_EQ(m.manifest.model_id, "demo");
  EXPECT_EQ(m, load_installed_model("demo/d1"));
}

TEST_F(StoreTest, ReadingABrokenInstallKeepsEachErrorsKind) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> breakit;
    sonara::ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"no state file", [](const fs::path& d) { fs::remove(d / STATE_FILENAME); }, sonara::ErrorKind::kFileNotFound},
      {"no manifest", [](const fs::path& d) { fs::remove(d / MANIFEST_FILENAME); }, sonara::ErrorKind::kFileNotFound},
      {"state not JSON", [](const fs::path& d) { write_file(d / STATE_FILENAME, "{"); }, sonara::ErrorKind::kJsonDecode},
      {"state without id", [](const fs::path& d) { write_file(d / STATE_FILENAME, "{}"); }, sonara::ErrorKind::kKey},
      {"state names unknown id",
       [](const fs::path& d) { write_file(d / STATE_FILENAME, R"({"distribution_id": "zz"})"); },
       sonara::ErrorKind::kKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from a complete install; otherwise the damage done by one case would carry
    // over into the next.
    fs::remove_all(root_ / "demo");
    fs::path dir = install_demo(root_);
    c.breakit(dir);
    try {
      get_installed_model("demo", query_);
      ADD_FAILURE();
    } catch (const sonara::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      // A model that is not installed also raises a file-not-found error, so the kind alone cannot
      // tell it from a damaged install. The message must therefore not contain the \"not
      // installed\" wording.
      EXPECT_EQ(std::string(e.what()).find("尚未安装"), std::string::npos);
    }
  }
}

// A broken manifest or install state is named in the message, which still
// says where in the file the fault lies.
TEST_F(StoreTest, ABrokenManifestOrInstallStateIsNamed) {
  // The kinds separate text that cannot be parsed from text that parses to the wrong shape: \"[]\"
  // is valid JSON and gives kValue, while a cut-off object or 100 nested arrays, above the limit
  // of 64, give kJsonDecode.
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    sonara::ErrorKind kind;
    std::string says;
  } const cases[] = {
      {"manifest cut short", MANIFEST_FILENAME, R"({"model_id": "demo", "kind": )", sonara::ErrorKind::kJsonDecode,
       "JSON 解析失败，第 1 行"},
      {"manifest nested too deep", MANIFEST_FILENAME, std::string(100, '[') + std::string(100, ']'),
       sonara::ErrorKind::kJsonDecode, "JSON 嵌套超过 64 层"},
      {"manifest not an object", MANIFEST_FILENAME, "[]", sonara::ErrorKind::kValue, "模型清单必须是 JSON 对象。"},
      {"state cut short", STATE_FILENAME, R"({"distribution_id": )", sonara::ErrorKind::kJsonDecode,
       "JSON 解析失败，第 1 行"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "demo");
    const fs::path dir = install_demo(root_);
    write_file(dir / c.file, c.text);
    // Runs each fault through both ways in, by folder and by model id, since the path and the kind
    // must survive the longer route through get_installed_model too.
    for (const bool direct : {false, true}) {
      try {
        if (direct) {
          load_installed_model(dir);
        } else {
          get_installed_model("demo", query_);
        }
        ADD_FAILURE();
      } catch (const sonara::Error& e) {
        const std::string what = e.what();
        EXPECT_EQ(e.kind(), c.kind) << what;
        EXPECT_NE(what.find((dir / c.file).string()), std::string::npos) << what;
        EXPECT_NE(what.find(c.says), std::string::npos) << what;
      }
    }
  }
}

TEST_F(StoreTest, NotInstalledIsFileNotFoundNamingTheResolvedDistribution) {
  // No distribution was asked for, so the d1 in the message shows that the default is resolved
  // before the folder is looked up.
  try {
    get_installed_model("demo", query_);
    FAIL();
  } catch (const sonara::FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "模型 `demo` 的分发 `d1` 尚未安装。");
    // Callers that tell the user which model to install read it from the error.
    const auto* named = dynamic_cast<const ModelNotInstalledError*>(&e);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->model_id(), "demo");
    EXPECT_EQ(named->distribution_id(), "d1");
  }
  install_demo(root_);
  // Looked up by id, the paths come back under the canonical root, unlike load_installed_model,
  // which keeps the form it was given.
  EXPECT_EQ(get_installed_model("demo", query_).entry_path, fs::canonical(root_) / "demo/d1/payload/m.bin");
}

TEST_F(StoreTest, InstallStateNamingAnotherDistributionIsRefused) {
  fs::path dir = install_demo(root_, "d1");
  _write_install_state(dir, demo_resolved("d2"));  // d1's folder claims to be d2
  // Loading by folder takes the id from the state file and has nothing to compare it with. Only
  // get_installed_model knows which distribution it resolved, so the mismatch is caught there.
  EXPECT_EQ(load_installed_model(dir).distribution.id, "d2");
  try {
    get_installed_model("demo", query_);
    FAIL();
  } catch (const sonara::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("`d2`"), std::string::npos) << e.what();
  }
}

// ---- Removal ----

TEST_F(StoreTest, RemoveModelCases) {
  // Absent model: false, even for an id no catalog knows.
  EXPECT_FALSE(remove_model("demo", query_));
  // Removal works from folders, not the catalog, so a model dropped from the catalog can still be
  // removed and an unknown id is simply absent.
  EXPECT_FALSE(remove_model("unknown-model", query_));

  install_demo(root_, "d1");
  install_demo(root_, "d2");
  ModelQuery only_d2 = query_;
  only_d2.distribution = "d2";
  // Returns true when something was removed. The model folder stays because d1 is still in it.
  EXPECT_TRUE(remove_model("demo", only_d2));
  EXPECT_FALSE(fs::exists(root_ / "demo/d2"));
  EXPECT_TRUE(fs::exists(root_ / "demo/d1"));
  EXPECT_FALSE(remove_model("demo", only_d2)) << "already gone";

  // A file the store did not put there must not be deleted along with the last distribution.
  write_file(root_ / "demo/.hidden", "x");
  ModelQuery only_d1 = query_;
  only_d1.distribution = "d1";
  EXPECT_TRUE(remove_model("demo", only_d1));
  EXPECT_TRUE(fs::exists(root_ / "demo")) << "a hidden file keeps the model folder";

  install_demo(root_, "d1");
  EXPECT_TRUE(remove_model("demo", only_d1));
  // Takes away the only thing that kept the folder, so the next install and removal can show the
  // emptied folder disappearing.
  fs::remove(root_ / "demo/.hidden");
  install_demo(root_, "d1");
  EXPECT_TRUE(remove_model("demo", only_d1));
  EXPECT_FALSE(fs::exists(root_ / "demo")) << "an emptied model folder goes too";

  install_demo(root_, "d1");
  // With no distribution set, the call covers the whole model folder rather than the default
  // distribution.
  ModelQuery whole = query_;
  whole.catalog_dir = tmp_ / "no-catalog";  // plays no part
  EXPECT_TRUE(remove_model("demo", whole));
  EXPECT_FALSE(fs::exists(root_ / "demo"));

  // An empty model folder (an install whose final move failed) goes as well.
  fs::create_directories(root_ / "demo");
  EXPECT_TRUE(remove_model("demo", whole));
  EXPECT_FALSE(fs::exists(root_ / "demo"));

  // So does one holding only the lock file a killed install left, and an
  // emptied one that holds it beside the distribution removed.
  write_file(root_ / "demo/.d1.install.lock", "");
  EXPECT_TRUE(remove_model("demo", whole));
  EXPECT_FALSE(fs::exists(root_ / "demo"));
  install_demo(root_, "d1");
  write_file(root_ / "demo/.d2.install.lock", "");
  EXPECT_TRUE(remove_model("demo", only_d1));
  EXPECT_FALSE(fs::exists(root_ / "demo"));

  // A lock an install still holds keeps the folder: that install is running.
  write_file(root_ / "demo/.d1.install.lock", "");
  // flock belongs to the open file description, so a second open of the same file conflicts even
  // inside one process. That lets this test play the running install without starting another
  // process. Closing the descriptor releases the lock, after which the same leftover file no
  // longer blocks removal.
  const int held = ::open((root_ / "demo/.d1.install.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_THROW(remove_model("demo", whole), sonara::ValueError);
  // The refusal has to come before anything is deleted, so the lock file must still be there.
  EXPECT_TRUE(fs::exists(root_ / "demo/.d1.install.lock"));
  ::close(held);
  EXPECT_TRUE(remove_model("demo", whole));
  EXPECT_FALSE(fs::exists(root_ / "demo"));
}

TEST_F(StoreTest, RemoveModelTouchesOnlyManagedFolders) {
  // The models root is the current folder and the id names a source folder.
  write_file(tmp_ / "work/src/main.cpp", "int main() {}");
  ScopedCwd cwd(tmp_ / "work");
  ModelQuery here;
  // An empty path means the current folder, so the id \"src\" points at work/src, a folder with no
  // install state. Its missing state is what marks it as not managed by the store.
  here.models_root = fs::path("");
  EXPECT_THROW(remove_model("src", here), sonara::ValueError);
  EXPECT_TRUE(fs::exists(tmp_ / "work/src/main.cpp"));

  // A distribution folder without an install state is not removed either.
  write_file(root_ / "demo/d1/keep.txt", "mine");
  ModelQuery d1 = query_;
  d1.distribution = "d1";
  EXPECT_THROW(remove_model("demo", d1), sonara::ValueError);
  // Removing the whole model must refuse as well, or the rule for a single distribution could be
  // bypassed by leaving the distribution out.
  EXPECT_THROW(remove_model("demo", query_), sonara::ValueError);
  EXPECT_TRUE(fs::exists(root_ / "demo/d1/keep.txt"));
  // Joined to the root, this id would lead back to the models root itself.
  EXPECT_THROW(remove_model("../models", query_), sonara::ValueError);
}

// ---- Size and digest ----

std::string cat(std::initializer_list<std::string> parts) {
  std::string s;
  // Names and contents are joined with no separator, the same way the digest takes them in.
  for (const auto& p : parts) s += p;
  return s;
}

TEST(PathDigestTest, Table) {
  TempDir tmp;
  // The tree holds 7 + 3 + 1 = 11 bytes of content; file names feed the digest but do not count
  // towards the size.
  write_file(tmp / "tree/model/config.json", "{\"a\":1}");
  write_file(tmp / "tree/model.bin", "BIN");
  write_file(tmp / "tree/.hidden", "h");
  // Same contents as tree, with one file name changed, so a difference in digest can come only
  // from the name.
  write_file(tmp / "renamed/model/config.json", "{\"a\":1}");
  write_file(tmp / "renamed/model.bin2", "BIN");
  write_file(tmp / "renamed/.hidden", "h");
  fs::create_directories(tmp / "empty");
  write_file(tmp / "single.bin", "just bytes");
  struct Case {
    const char* name;
    fs::path path;
    int64_t size;
    std::string stream;  // what the digest is fed
  };
  // Order is by path component: \"model\" sorts before \"model.bin\". Comparing whole strings
  // would reverse the two, because '.' sorts before '/', and would change the digest of such
  // trees. An empty folder and a missing path both give size 0 and the digest of no bytes, so
  // these functions cannot tell them apart.
  const std::vector<Case> cases = {
      {"component order puts model/config.json before model.bin", tmp / "tree", 11,
       cat({".hidden", "h", "model/config.json", "{\"a\":1}", "model.bin", "BIN"})},
      {"a renamed file changes the stream", tmp / "renamed", 11,
       cat({".hidden", "h", "model/config.json", "{\"a\":1}", "model.bin2", "BIN"})},
      {"a file is its content", tmp / "single.bin", 10, "just bytes"},
      {"empty folder", tmp / "empty", 0, ""},
      {"missing path", tmp / "absent", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_path_size(c.path), c.size);
    EXPECT_EQ(_path_sha256(c.path), sonara::sha256_hex(c.stream));
  }
  EXPECT_NE(_path_sha256(tmp / "tree"), _path_sha256(tmp / "renamed"));
}

TEST(PathDigestTest, LinksToFilesCountAndLinkedFoldersAreNotEntered) {
  TempDir tmp;
  write_file(tmp / "outside/big.bin", std::string(100, 'x'));
  write_file(tmp / "tree/a.txt", "aa");
  fs::create_symlink(tmp / "outside/big.bin", tmp / "tree/link.bin");
  fs::create_symlink(tmp / "outside", tmp / "tree/linkdir");
  // 2 bytes from a.txt plus 100 read through link.bin. The link's own name goes into the digest,
  // not its target's, and linkdir adds neither a name nor bytes.
  EXPECT_EQ(_path_size(tmp / "tree"), 102);
  EXPECT_EQ(_path_sha256(tmp / "tree"), sonara::sha256_hex("a.txtaalink.bin" + std::string(100, 'x')));
  EXPECT_EQ(_path_size(tmp / "tree/link.bin"), 100);
}

// ---- Verification ----

DistributionManifest with_artifact(Json size, Json sha) {
  // A null for either argument leaves that check undeclared, which differs from 0 for the size.
  Json d = demo_distribution("d1");
  d["artifact"]["size"] = size;
  d["artifact"]["sha256"] = sha;
  return DistributionManifest::from_dict(d);
}

TEST(VerifyArtifactTest, Table) {
  TempDir tmp;
  write_file(tmp / "a.bin", "hello");
  const std::string good = sonara::sha256_hex("hello");
  std::string upper = good;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    Json size;
    Json sha;
    std::string error;  // "" = passes
  };
  // Null means no size check, but a declared 0 is compared like any other number. Size is compared
  // before the digest, so when both are wrong the size message wins. The digest comparison is
  // case-sensitive: the right digest in capitals is refused.
  const std::vector<Case> cases = {
      {"nothing declared", nullptr, nullptr, ""},
      {"both right", 5, good, ""},
      {"empty digest skips", 5, "", ""},
      {"declared zero is enforced", 0, nullptr, "下载产物大小不匹配: 期望 0, 实际 5"},
      {"size first", 6, std::string(64, '0'), "下载产物大小不匹配: 期望 6, 实际 5"},
      {"wrong digest", 5, std::string(64, '0'), "下载产物 SHA256 不匹配: 期望 " + std::string(64, '0') + ", 实际 " + good},
      {"upper-case digest", nullptr, upper, "下载产物 SHA256 不匹配: 期望 " + upper + ", 实际 " + good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DistributionManifest d = with_artifact(c.size, c.sha);
    if (c.error.empty()) {
      EXPECT_NO_THROW(_validate_downloaded_artifact(d, tmp / "a.bin"));
    } else {
      try {
        _validate_downloaded_artifact(d, tmp / "a.bin");
        ADD_FAILURE();
      } catch (const sonara::ValueError& e) {
        EXPECT_EQ(e.what(), c.error);
      }
    }
  }
}

// ---- Materialisation ----

void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
  // The ASSERT macros here return from this helper only; the calling test carries on after a
  // failure.
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, bytes] : members) {
    // A name ending in a slash becomes an explicit folder entry and its content is ignored.
    // Leaving such entries out produces archives whose folders are only implied by file names.
    if (!name.empty() && name.back() == '/') {
      zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // libzip reads the buffer as late as zip_close and, given the final 1, frees it itself, hence
    // the malloc'd copy. strdup stops at the first NUL while the full length is passed on, so
    // contents must not contain a NUL byte.
    zip_source_t* src = zip_source_buffer(z, strdup(bytes.c_str()), bytes.size(), 1);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

ResolvedDistribution resolved_with(const std::string& kind, const std::string& target, bool strip,
                                   Json size = nullptr) {
  // The runtime section still names payload/m.bin whatever the target is. Materialising works
  // regardless, so the installed layout is not checked at that step.
  Json d = demo_distribution("d1");
  d["artifact"]["kind"] = kind;
  d["artifact"]["size"] = size;
  d["install"] = {{"target_relpath", target}, {"strip_top_level", strip}};
  Json m = demo_manifest();
  // Index 0 is d1, the entry looked up below; d2 stays as it was.
  m["distributions"][0] = d;
  ModelManifest mm = ModelManifest::from_dict(m);
  return ResolvedDistribution{mm, mm.get_distribution("d1"), std::nullopt};
}

TEST(MaterializeTest, FileKeepsContentModeAndTime) {
  TempDir tmp;
  write_file(tmp / "dl/m.bin", "W");
  fs::permissions(tmp / "dl/m.bin", fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  // A day in the past, so a copy that kept its own creation time could not pass by chance.
  auto when = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(tmp / "dl/m.bin", when);
  _materialize_distribution(resolved_with("file", "payload/x.bin", false), tmp / "dl/m.bin", tmp / "stage");
  EXPECT_EQ(read_file(tmp / "stage/payload/x.bin"), "W");
  EXPECT_EQ(fs::status(tmp / "stage/payload/x.bin").permissions(), fs::status(tmp / "dl/m.bin").permissions());
  EXPECT_EQ(fs::last_write_time(tmp / "stage/payload/x.bin"), when);
  // Both spellings point at the staging folder itself, so the download's file name is used in
  // place of a target name. The second pass finds m.bin already there and must still succeed.
  for (const char* self : {"", "."}) {
    SCOPED_TRACE(self);
    fs::create_directories(tmp / "stage2");
    _materialize_distribution(resolved_with("file", self, false), tmp / "dl/m.bin", tmp / "stage2");
    EXPECT_EQ(read_file(tmp / "stage2/m.bin"), "W") << "the file goes in under its own name";
  }
}

TEST(MaterializeTest, ArchiveExtractionAndStripping) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> members;
    bool strip;
    std::vector<std::string> want_files;  // relative to the target; empty = strip error
  };
  // Stripping needs exactly one top-level entry, and it must be a folder; a second folder, a file
  // beside it or a lone file is an error. Without stripping, \"..\", \".\" and a leading slash are
  // dropped from member names rather than applied, so ./a/../b.txt lands at a/b.txt and not at
  // b.txt.
  const std::vector<Case> cases = {
      {"plain", {{"a.txt", "a"}, {"d/", ""}, {"d/b.txt", "b"}}, false, {"a.txt", "d/b.txt"}},
      {"strip one top folder", {{"top/", ""}, {"top/a.txt", "a"}, {"top/sub/b.txt", "b"}}, true, {"a.txt", "sub/b.txt"}},
      {"strip with implied folder", {{"top/a.txt", "a"}}, true, {"a.txt"}},
      // The inner folder used to collide with the outer one while it moved up.
      {"strip a folder holding its namesake", {{"top/top/a.txt", "a"}, {"top/b.txt", "b"}}, true,
       {"top/a.txt", "b.txt"}},
      {"second top entry", {{"top/a.txt", "a"}, {"__MACOSX/x", "m"}}, true, {}},
      {"top file beside folder", {{"top/a.txt", "a"}, {"readme", "r"}}, true, {}},
      {"single top file", {{"only.txt", "o"}}, true, {}},
      {"climbing members land inside", {{"../../evil.txt", "e"}, {"/abs/x.txt", "x"}, {"./a/../b.txt", "b"}}, false,
       {"evil.txt", "abs/x.txt", "a/b.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    make_zip(tmp / "a.zip", c.members);
    fs::path stage = tmp / "stage";
    fs::create_directories(stage);
    auto run = [&] { _materialize_distribution(resolved_with("archive", "payload", c.strip), tmp / "a.zip", stage); };
    if (c.want_files.empty()) {
      try {
        run();
        ADD_FAILURE();
      } catch (const sonara::ValueError& e) {
        EXPECT_STREQ(e.what(), "strip_top_level=true 但压缩包不包含唯一顶层目录。");
      }
      continue;
    }
    run();
    std::vector<std::string> files;
    for (auto it = fs::recursive_directory_iterator(stage / "payload"); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) files.push_back(it->path().lexically_relative(stage / "payload").string());
    }
    // Directory iteration has no fixed order, so both lists are sorted before they are compared.
    std::sort(files.begin(), files.end());
    std::vector<std::string> want = c.want_files;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files, want);
    // Applied literally from stage/payload, ../../evil.txt would land in the temporary folder,
    // which is the place checked here.
    EXPECT_FALSE(fs::exists(tmp / "evil.txt"));
    EXPECT_FALSE(fs::exists("/abs/x.txt"));
  }
}

// Sets the uncompressed size of the archive's only member to `size` in both
// its local header and the central directory, as a crafted archive would.
void declare_member_size(const fs::path& zip_path, uint32_t size) {
  std::string bytes = read_file(zip_path);
  auto put32 = [&](size_t at) {
    // Writes the value lowest byte first, as ZIP headers store it: 1000 is 0x3E8, giving E8 03 00
    // 00.
    for (int k = 0; k < 4; ++k) bytes[at + static_cast<size_t>(k)] = static_cast<char>((size >> (8 * k)) & 0xff);
  };
  ASSERT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
  put32(22);
  // Takes the first match of the central directory signature, so this suits an archive with one
  // member whose compressed data does not happen to contain those four bytes.
  const size_t central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  put32(central + 24);
  write_file(zip_path, bytes);
}

TEST(MaterializeTest, ArchiveExtractionIsBounded) {
  // The limit is the declared archive size times ZIP_MAX_EXPANSION, capped at
  // ZIP_MAX_EXTRACTED_BYTES. A missing size or 0 gives the cap itself, and so does a size already
  // equal to it.
  EXPECT_EQ(_zip_extraction_limit(std::nullopt), ZIP_MAX_EXTRACTED_BYTES);
  EXPECT_EQ(_zip_extraction_limit(0), ZIP_MAX_EXTRACTED_BYTES);
  EXPECT_EQ(_zip_extraction_limit(1000), 1000 * ZIP_MAX_EXPANSION);
  EXPECT_EQ(_zip_extraction_limit(ZIP_MAX_EXTRACTED_BYTES), ZIP_MAX_EXTRACTED_BYTES);

  // These are '0' characters, not NUL bytes, which make_zip could not copy. 8 << 20 is 8388608 of
  // them, and such a run compresses very well.
  const std::string zeros(8 << 20, '0');
  TempDir tmp;
  make_zip(tmp / "bomb.zip", {{"zeros.bin", zeros}});
  const auto zip_size = static_cast<int64_t>(fs::file_size(tmp / "bomb.zip"));
  // Guards the test's own premise: if the archive compressed less well, its limit would reach 8
  // MiB and the refusal below would not be due.
  ASSERT_LT(zip_size * ZIP_MAX_EXPANSION, static_cast<int64_t>(zeros.size()));

  // About 8 KB that unpacks to 8 MiB: refused against its declared size
  // before a byte is written.
  fs::create_directories(tmp / "s1");
  try {
    _materialize_distribution(resolved_with("archive", "payload", false, zip_size), tmp / "bomb.zip", tmp / "s1");
    ADD_FAILURE() << "accepted";
  } catch (const sonara::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("超过上限"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(tmp / "s1/payload/zeros.bin"));

  // Without a declared size the fixed ceiling applies.
  fs::create_directories(tmp / "s2");
  _materialize_distribution(resolved_with("archive", "payload", false), tmp / "bomb.zip", tmp / "s2");
  // The same archive now unpacks in full, so the refusal above came from the declared size and not
  // from the archive itself.
  EXPECT_EQ(fs::file_size(tmp / "s2/payload/zeros.bin"), zeros.size());

  // A member declaring 1000 bytes that inflates to 8 MiB stops at 1000.
  declare_member_size(tmp / "bomb.zip", 1000);
  fs::create_directories(tmp / "s3");
  try {
    _extract_zip(tmp / "bomb.zip", tmp / "s3", false);
    ADD_FAILURE() << "accepted";
  } catch (const sonara::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("超出其声明大小 1000"), std::string::npos) << e.what();
  }
  std::error_code ec;
  // On failure this overload returns the largest uintmax_t, so the check also fails if the file is
  // missing: a partial file of at most 1000 bytes is expected to remain.
  EXPECT_LE(fs::file_size(tmp / "s3/zeros.bin", ec), 1000u);
}

TEST(MaterializeTest, ArchiveFailures) {
  TempDir tmp;
  write_file(tmp / "not.zip", "this is not a zip archive");
  // An unreadable archive has to surface as the library's own ValueError, the type that the other
  // refusals use.
  EXPECT_THROW(_materialize_distribution(resolved_with("archive", "p", false), tmp / "not.zip", tmp / "s1"),
               sonara::ValueError);
  try {
    _materialize_distribution(resolved_with("torrent", "p", false), tmp / "not.zip", tmp / "s3");
    FAIL();
  } catch (const sonara::ValueError& e) {
    EXPECT_STREQ(e.what(), "不支持的 artifact.kind: torrent");
  }
}

TEST(MaterializeTest, SnapshotCopyMergesAndSkipsLinks) {
  TempDir tmp;
  write_file(tmp / "snap/a.txt", "a");
  write_file(tmp / "snap/d/b.txt", "b");
  write_file(tmp / "secret.txt", "do not copy");
  fs::create_symlink(tmp / "secret.txt", tmp / "snap/link.txt");
  // This link leads to the folder that contains the snapshot and the stage, so following it would
  // copy the tree into itself.
  fs::create_symlink(tmp.path(), tmp / "snap/linkdir");
  // Already staged inside a folder the snapshot also has; copying must add to d, not replace it.
  write_file(tmp / "stage/payload/d/old.txt", "old");
  _materialize_distribution(resolved_with("snapshot", "payload", false), tmp / "snap", tmp / "stage");
  EXPECT_EQ(read_file(tmp / "stage/payload/a.txt"), "a");
  EXPECT_EQ(read_file(tmp / "stage/payload/d/b.txt"), "b");
  EXPECT_EQ(read_file(tmp / "stage/payload/d/old.txt"), "old");
  // symlink_status looks at the link itself, so a link that was copied would be noticed even if
  // its target were gone. Note the contrast with the path digest, which does count links to files.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "stage/payload/link.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "stage/payload/linkdir")));
}

}  // namespace
}  // namespace voxmill

/*
 * Checks how model manifests are loaded from a folder of JSON files, listed, looked up by id and
 * resolved to a distribution. The first group writes small manifests into temporary folders and
 * passes the folder explicitly, which makes the loader read the disk on each call. Calls without a
 * folder use the builtin catalog, which is cached for the whole process, so the test of that cache
 * clears it before it starts. The second group checks the shipped catalog itself against a fixed
 * table, the real model file and its own JSON files.
 */
#include "voxmill/models/weightindex.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/sha256.h"
#include "common/userdirs.h"
#include "common/userdirs_internal.h"
#include "support/testutil.h"

namespace voxmill {
namespace {

namespace fs = std::filesystem;
using sonara::Json;
using sonara::testing::TempDir;
using sonara::testing::write_file;

// Builds a small manifest that loads, with one distribution. `note` becomes the description, which
// lets a test tell apart two files that carry the same model id.
std::string manifest_text(const std::string& model_id, const std::string& kind, const std::string& note = "") {
  Json m = {{"model_id", model_id},
            {"kind", kind},
            {"description", note},
            {"distributions",
             {{{"id", "d1"}, {"engine", "e"}, {"artifact", {{"kind", "file"}}}, {"runtime", {{"entry_relpath", "m"}}}}}}};
  return m.dump(2);
}

// Keeps the order of the list, so the tests can check sorting as well as content.
std::vector<std::string> ids(const std::vector<ManifestPtr>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m->model_id);
  return out;
}

// Files are taken in byte order of their names: Z.json, a.json, b.json, m.json. a.json puts
// "shared" in second place, and b.json then replaces its content without moving it, which gives
// zed, shared, middle with the description from b.
TEST(WeightIndexTest, LoadsJsonFilesInNameOrderAndLaterDuplicatesReplaceInPlace) {
  TempDir tmp;
  write_file(tmp / "b.json", manifest_text("shared", "asr", "from b"));
  write_file(tmp / "a.json", manifest_text("shared", "asr", "from a"));
  write_file(tmp / "Z.json", manifest_text("zed", "vad"));
  write_file(tmp / "m.json", manifest_text("middle", "asr"));
  // Not JSON, so the load would throw if files were not picked by extension.
  write_file(tmp / "notes.txt", "not a manifest");
  fs::create_directories(tmp / "dir.json");           // a folder named like a manifest
  fs::create_directories(tmp / "nested");
  write_file(tmp / "nested/deep.json", manifest_text("deep", "asr"));  // not searched
  fs::create_symlink(tmp / "m.json", tmp / "link.json");              // a link is not a regular file
  ManifestMap map = load_manifests(tmp.path());
  std::vector<std::string> order;
  for (const auto& [id, m] : map.entries) order.push_back(id);
  EXPECT_EQ(order, (std::vector<std::string>{"zed", "shared", "middle"})) << "Z.json sorts before a.json";
  EXPECT_EQ(map.find("shared")->description, "from b");
  EXPECT_EQ(map.find("deep"), nullptr);
}

// A folder that does not exist counts as an empty one: loading and listing succeed with no
// entries, and only a lookup by id fails, with the usual KeyError.
TEST(WeightIndexTest, MissingOrEmptyFolderGivesEmptyCatalog) {
  TempDir tmp;
  for (const fs::path& dir : {tmp / "absent", tmp.path()}) {
    SCOPED_TRACE(dir.string());
    EXPECT_EQ(load_manifests(dir).size(), 0u);
    ListModelsOptions o;
    o.catalog_dir = dir;
    EXPECT_TRUE(list_models(o).empty());
    EXPECT_THROW(get_model_manifest("x", dir), sonara::KeyError);
  }
}

// a.json is fine and is read first, yet the caller gets an exception and no partial catalog.
TEST(WeightIndexTest, OneBadFileFailsTheWholeLoad) {
  TempDir tmp;
  write_file(tmp / "a.json", manifest_text("good", "asr"));
  write_file(tmp / "b.json", "{broken");
  EXPECT_THROW(load_manifests(tmp.path()), sonara::JsonDecodeError);
  // Valid JSON this time, but without a model_id or distributions, so the error is a ValueError
  // about content and not a decode error.
  write_file(tmp / "b.json", R"({"kind": "asr"})");
  EXPECT_THROW(load_manifests(tmp.path()), sonara::ValueError);
}

// File order gives b, a, C, so the expected result can only come from sorting by id. The
// comparison is by byte: "C" (67) comes before "a" (97).
TEST(WeightIndexTest, ListingSortsByIdFiltersByKindAndShares) {
  TempDir tmp;
  write_file(tmp / "1.json", manifest_text("b-model", "asr"));
  write_file(tmp / "2.json", manifest_text("a-model", "vad"));
  write_file(tmp / "3.json", manifest_text("C-model", "asr"));
  ListModelsOptions o;
  o.catalog_dir = tmp.path();
  EXPECT_EQ(ids(list_models(o)), (std::vector<std::string>{"C-model", "a-model", "b-model"}));
  o.kind = "asr";
  EXPECT_EQ(ids(list_models(o)), (std::vector<std::string>{"C-model", "b-model"}));
  o.kind = "ASR";
  EXPECT_TRUE(list_models(o).empty()) << "kind compares exactly";
}

TEST(WeightIndexTest, MissingModelIsAKeyErrorWithTheLookupAsCause) {
  TempDir tmp;
  // A try block instead of EXPECT_THROW, because the message and the stored cause are checked too.
  // FAIL covers a lookup that returns normally.
  try {
    get_model_manifest("nope", tmp.path());
    FAIL();
  } catch (const sonara::KeyError& e) {
    EXPECT_STREQ(e.what(), "未找到模型 `nope`。");
    EXPECT_TRUE(e.cause());
  }
}

TEST(WeightIndexTest, BuiltinCatalogIsCachedUntilCleared) {
  // The cache belongs to the process, and other tests may have filled it already.
  clear_builtin_manifest_cache();
  auto first = _load_builtin_manifests();
  EXPECT_EQ(_load_builtin_manifests(), first) << "the same map object";
  auto a = list_models();
  auto b = list_models();
  EXPECT_NE(&a, &b);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].get(), b[i].get()) << "the same manifest objects";
  EXPECT_EQ(get_model_manifest("whisper-small").get(), first->find("whisper-small").get());
  clear_builtin_manifest_cache();
  auto second = _load_builtin_manifests();
  // `first` still holds the old map, so the reload cannot end up at the same address and the
  // comparison is reliable.
  EXPECT_NE(second, first);
  EXPECT_NE(first->find("whisper-small"), nullptr) << "a map handed out stays valid";
}

TEST(WeightIndexTest, ExplicitFolderIsReadAfreshEveryTime) {
  TempDir tmp;
  write_file(tmp / "m.json", manifest_text("m", "asr", "old"));
  EXPECT_EQ(get_model_manifest("m", tmp.path())->description, "old");
  // Same path and same id, with only the description changed, so a cached result would still say
  // "old".
  write_file(tmp / "m.json", manifest_text("m", "asr", "new"));
  EXPECT_EQ(get_model_manifest("m", tmp.path())->description, "new");
  EXPECT_EQ(get_catalog_dir(tmp.path()), tmp.path());
  EXPECT_EQ(get_catalog_dir(fs::path("~/rel")), fs::path("~/rel")) << "returned unchanged";
}

TEST(WeightIndexTest, BuiltinFolderIsBesideTheExecutableWhenPackaged) {
  sonara::set_packaged_for_testing(true);
  fs::path dir = get_catalog_dir();
  // Removed before the checks, because the last one needs the answer for an unpackaged build and a
  // leftover override would reach later tests.
  sonara::clear_packaged_override_for_testing();
  EXPECT_EQ(dir.filename(), "catalog");
  EXPECT_EQ(dir.parent_path(), fs::path(sonara::executable_path()).parent_path());
  EXPECT_EQ(get_catalog_dir(), fs::path(SONARA_SOURCE_DIR) / "src/voxmill/models/catalog");
}

// ---- The shipped catalog ----

TEST(BuiltinCatalogTest, NamesTheModelsAndDistributionsOfTheSystem) {
  struct Case {
    const char* model;
    const char* kind;
    const char* distribution;
    const char* engine;
    const char* loader;
  };
  const std::vector<Case> cases = {
      {"whisper-small", "asr", "pywhispercpp-ggml", "pywhispercpp", "whisper_cpp_file"},
      {"whisper-small", "asr", "faster-whisper-ct2", "faster-whisper", "ctranslate2_dir"},
      {"whisper-small", "asr", "sherpa-onnx-whisper", "sherpa-onnx", "sherpa_whisper"},
      {"sensevoice-small", "asr", "sherpa-onnx-sensevoice", "sherpa-onnx", "sherpa_sensevoice"},
      {"parakeet-tdt-0.6b-v3", "asr", "sherpa-onnx-transducer", "sherpa-onnx", "sherpa_transducer"},
      {"silero-vad-v4", "vad", "silero-onnx", "silero", "silero_onnx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + "/" + c.distribution);
    ManifestPtr m = get_model_manifest(c.model);
    EXPECT_EQ(m->kind, c.kind);
    const DistributionManifest& d = m->get_distribution(c.distribution);
    EXPECT_EQ(d.engine, c.engine);
    EXPECT_EQ(d.loader, c.loader);
    EXPECT_EQ(d.source.provider, "modelscope");
    // Asks by engine alone, without naming a distribution. For whisper-small, the three engines
    // must lead to three different distributions.
    ResolveOptions by_engine;
    by_engine.engine = c.engine;
    EXPECT_EQ(resolve_distribution(c.model, by_engine).distribution.engine, c.engine);
  }
  // With no options, whisper-small has three distributions to choose from and must settle on this
  // one.
  EXPECT_EQ(resolve_distribution("whisper-small").distribution.id, "pywhispercpp-ggml");
  EXPECT_EQ(resolve_distribution("silero-vad-v4").distribution.id, "silero-onnx");
}

// Size and digest are computed from the real model file, so replacing that file without updating
// its manifest fails here.
TEST(BuiltinCatalogTest, SileroDeclaresTheShippedModelsSizeAndDigest) {
  // The returned pointer is a temporary, but the cached builtin catalog still holds the manifest,
  // so `d` stays valid.
  const DistributionManifest& d = get_model_manifest("silero-vad-v4")->get_distribution("silero-onnx");
  ASSERT_TRUE(d.artifact.size.has_value());
  EXPECT_EQ(*d.artifact.size, static_cast<int64_t>(fs::file_size(SONARA_SILERO_MODEL)));
  EXPECT_EQ(d.artifact.sha256, sonara::sha256_file_hex(SONARA_SILERO_MODEL));
}

TEST(BuiltinCatalogTest, EveryShippedManifestSurvivesAReadAndWrite) {
  for (const auto& m : list_models()) {
    SCOPED_TRACE(m->model_id);
    // Relies on each shipped file being named after its model id. Parsed values are compared, not
    // text, so layout does not matter, but a field the manifest type drops or adds when writing
    // does.
    fs::path file = get_catalog_dir() / (m->model_id + ".json");
    EXPECT_EQ(sonara::parse_json(m->to_json()), sonara::read_json_file(file));
  }
}

}  // namespace
}  // namespace voxmill

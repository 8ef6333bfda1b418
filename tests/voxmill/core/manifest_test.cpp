/*
 * Checks the reading, validating and writing of model manifests. Most tests start from one sound
 * sample document, change it or the manifest parsed from it, and then compare the written form or
 * the error raised. Writing must reproduce what was read, including member order, nulls and
 * members the reader does not know, so the sample deliberately contains all of these. Validation
 * errors must name the offending field, and a separate table covers the path rule meant to keep
 * relative paths inside their root.
 */
#include "voxmill/core/manifest.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "support/testutil.h"

namespace voxmill {
namespace {

using sonara::Json;

// The id is pasted into the JSON text unescaped, so a quote or backslash in it would break the
// parse. "model" stands before "aux" and "b" before "a" so that any sorting of keys would show.
Json sample_distribution(const std::string& id = "pywhispercpp-ggml") {
  return Json::parse(R"({
    "id": ")" + id + R"(",
    "engine": "pywhispercpp",
    "loader": "whisper_cpp_file",
    "format": "ggml_bin",
    "downloadable": true,
    "x-note": "kept",
    "source": {"provider": "modelscope", "repo_id": "o/r", "revision": null, "remote_path": "ggml-small.bin"},
    "artifact": {"kind": "file", "archive_format": null, "size": 1000, "sha256": null},
    "install": {"target_relpath": "payload/ggml-small.bin", "extract": false, "strip_top_level": false},
    "runtime": {"path_type": "file", "entry_relpath": "payload/ggml-small.bin",
                "files": {"model": "payload/ggml-small.bin", "aux": "payload/a.txt"},
                "required_files": ["payload/ggml-small.bin"], "defaults": {"b": 1, "a": 2}},
    "supports": {"platforms": ["linux"], "providers": ["cpu"]},
    "language_support": {"source_language_codes": ["zh"], "supports_auto_detect": true}
  })");
}

Json sample_model() {
  Json m = Json::parse(R"({
    "zeta": 1,
    "model_id": "whisper-small",
    "kind": "asr",
    "family": "whisper",
    "display_name": "Whisper 小",
    "default_distribution": "pywhispercpp-ggml",
    "distributions": []
  })");
  // Added after parsing; the id must match default_distribution above, or validation would refuse
  // the sample.
  m["distributions"].push_back(sample_distribution());
  return m;
}

TEST(ManifestTest, ReadsFieldsAndKeepsOrderAndUnknownMembersThroughWrite) {
  ModelManifest m = ModelManifest::from_dict(sample_model());
  EXPECT_EQ(m.model_id, "whisper-small");
  EXPECT_EQ(m.display_name, "Whisper 小");
  ASSERT_EQ(m.distributions.size(), 1u);
  const DistributionManifest& d = m.distributions[0];
  EXPECT_EQ(d.artifact.size, 1000);
  EXPECT_FALSE(d.artifact.sha256.has_value());
  EXPECT_FALSE(d.source.revision.has_value());
  // "model" comes first although "aux" sorts before it, so the order of the document is kept.
  EXPECT_EQ(d.runtime.files.begin().key(), "model");
  EXPECT_EQ(d.runtime.defaults.begin().key(), "b");
  // Written back unchanged: order, nulls, unknown members, raw non-ASCII.
  EXPECT_EQ(m.to_dict(), sample_model());
  // Comparing text also catches a change of member order. The layout is two spaces of indent with
  // non-ASCII characters left unescaped.
  EXPECT_EQ(m.to_json(), sample_model().dump(2, ' ', false));
  EXPECT_NE(m.to_json().find("Whisper 小"), std::string::npos);
  // The text ends at the closing brace, with no newline after it.
  EXPECT_EQ(m.to_json().back(), '}');
}

TEST(ManifestTest, ChangedFieldsAreWrittenInPlaceAndNewOnesAppended) {
  ModelManifest m = ModelManifest::from_dict(sample_model());
  m.kind = "vad";
  // The sample has no "tags" member, so this one has no place to return to and goes to the end,
  // while the changed "kind" stays third.
  m.tags = {"new"};
  // Replaces a null that was present in the source, so the key keeps its place in the artifact.
  m.distributions[0].artifact.sha256 = std::string(64, 'a');
  Json out = m.to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "model_id", "kind", "family", "display_name",
                                            "default_distribution", "distributions", "tags"}));
  EXPECT_EQ(out["kind"], "vad");
  EXPECT_EQ(out["distributions"][0]["artifact"]["sha256"], std::string(64, 'a'));
  EXPECT_EQ(ModelManifest::from_dict(out), m) << "a written manifest reads back equal";
}

TEST(ManifestTest, GetDistributionFailsWithKeyErrorForUnknownId) {
  ModelManifest m = ModelManifest::from_dict(sample_model());
  EXPECT_EQ(m.get_distribution("pywhispercpp-ggml").engine, "pywhispercpp");
  try {
    // The result is dropped because only the error matters; reaching FAIL means that the unknown
    // id was accepted.
    m.get_distribution("nope");
    FAIL();
  } catch (const sonara::KeyError& e) {
    EXPECT_STREQ(e.what(), "模型 `whisper-small` 没有分发 `nope`。");
  }
}

TEST(ManifestTest, FromPathReadsAFileAndReportsAMissingOneAsNotFound) {
  sonara::testing::TempDir tmp;
  sonara::testing::write_file(tmp / "m.json", sample_model().dump());
  EXPECT_EQ(ModelManifest::from_path(tmp / "m.json").model_id, "whisper-small");
  EXPECT_THROW(ModelManifest::from_path(tmp / "absent.json"), sonara::FileNotFoundError);
  sonara::testing::write_file(tmp / "bad.json", "{not json");
  EXPECT_THROW(ModelManifest::from_path(tmp / "bad.json"), sonara::JsonDecodeError);
  // A number beyond double and a hostile nesting are decode errors too, not
  // a foreign exception or a stack overflow.
  std::string huge = sample_model().dump();
  // size() - 1 is the position of the closing brace, so the new member lands inside the object and
  // the syntax stays valid. Only the number is at fault: 1e999 lies far above the largest double,
  // about 1.8e308.
  huge.insert(huge.size() - 1, R"(,"extra":1e999)");
  sonara::testing::write_file(tmp / "huge.json", huge);
  EXPECT_THROW(ModelManifest::from_path(tmp / "huge.json"), sonara::JsonDecodeError);
  // The brackets balance, so nesting depth is the only reason to refuse this text.
  sonara::testing::write_file(tmp / "deep.json", std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_THROW(ModelManifest::from_path(tmp / "deep.json"), sonara::JsonDecodeError);
}

// Each case breaks one rule in an otherwise sound sample, so the error can only come from that
// edit. The message must name the field by its path within the model or the distribution, such as
// artifact.size.
TEST(ManifestTest, ValidationRefusesBadData) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    const char* field;  // named in the message
  };
  // Paths are judged by where they lead: "a/../../x" enters a, returns to the root and then climbs
  // above it. The duplicate case works because the sample already holds a distribution with the
  // same default id. For a bad entry in runtime.files the map key is part of the name, as in
  // runtime.files.model.
  const std::vector<Case> cases = {
      {"missing model_id", [](Json& m) { m.erase("model_id"); }, "model_id"},
      {"model_id with a separator", [](Json& m) { m["model_id"] = "a/b"; }, "model_id"},
      {"model_id dot-dot", [](Json& m) { m["model_id"] = ".."; }, "model_id"},
      {"kind not text", [](Json& m) { m["kind"] = 3; }, "kind"},
      {"no distributions", [](Json& m) { m["distributions"] = Json::array(); }, "distributions"},
      {"duplicate distribution", [](Json& m) { m["distributions"].push_back(sample_distribution()); }, "distributions"},
      {"default not among distributions", [](Json& m) { m["default_distribution"] = "x"; }, "default_distribution"},
      {"distribution id escapes", [](Json& m) { m["distributions"][0]["id"] = "../x"; }, "id"},
      {"size negative", [](Json& m) { m["distributions"][0]["artifact"]["size"] = -1; }, "artifact.size"},
      {"size a float", [](Json& m) { m["distributions"][0]["artifact"]["size"] = 1.5; }, "artifact.size"},
      {"tags not a list", [](Json& m) { m["tags"] = "x"; }, "tags"},
      {"absolute target", [](Json& m) { m["distributions"][0]["install"]["target_relpath"] = "/etc/x"; },
       "install.target_relpath"},
      {"target climbs", [](Json& m) { m["distributions"][0]["install"]["target_relpath"] = "a/../../x"; },
       "install.target_relpath"},
      {"entry climbs", [](Json& m) { m["distributions"][0]["runtime"]["entry_relpath"] = "../x"; },
       "runtime.entry_relpath"},
      {"runtime file absolute", [](Json& m) { m["distributions"][0]["runtime"]["files"]["model"] = "/x"; },
       "runtime.files.model"},
      {"required file climbs", [](Json& m) { m["distributions"][0]["runtime"]["required_files"] = {"../../x"}; },
       "runtime.required_files"},
      {"remote path climbs", [](Json& m) { m["distributions"][0]["source"]["remote_path"] = "../x"; },
       "source.remote_path"},
      {"runtime missing", [](Json& m) { m["distributions"][0].erase("runtime"); }, "runtime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sample for each case keeps one edit from leaking into the next.
    Json m = sample_model();
    c.edit(m);
    try {
      ModelManifest::from_dict(m);
      ADD_FAILURE() << "accepted";
    } catch (const sonara::ValueError& e) {
      // The backticks make the match exact: without them, "id" would also be found inside
      // "model_id".
      EXPECT_NE(std::string(e.what()).find(std::string("`") + c.field + "`"), std::string::npos) << e.what();
    }
  }
}

TEST(ManifestTest, UnknownArtifactKindIsAcceptedForTheInstallerToReport) {
  Json m = sample_model();
  // Parsing carries the kind through as plain text, so a kind that cannot be installed does not
  // make the whole manifest unreadable.
  m["distributions"][0]["artifact"]["kind"] = "torrent";
  EXPECT_EQ(ModelManifest::from_dict(m).distributions[0].artifact.kind, "torrent");
}

TEST(ManifestTest, ContainedRelpathTable) {
  struct Case {
    std::string path;
    // Says whether a path that names the root itself, "" or ".", is acceptable.
    bool allow_self;
    bool want;
  };
  // A ".." component is refused even where the path would end inside the root, as with "a/../b".
  // Backslashes count as separators and a drive prefix such as "C:" is refused, whatever the
  // platform. The last entry passes its length explicitly, because a plain literal would end at
  // the zero byte and test only "a".
  const std::vector<Case> cases = {
      {"a/b.bin", false, true}, {"./a", false, true},  {"", false, false},   {"", true, true},
      {".", false, false},      {".", true, true},     {"/etc", true, false}, {"a/../b", true, false},
      {"..", true, false},      {"a\\..\\b", true, false}, {"C:x", true, false}, {std::string("a\0b", 3), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_contained_relpath(c.path, c.allow_self), c.want);
  }
}

}  // namespace
}  // namespace voxmill

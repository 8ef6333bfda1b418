// The maintainers' toolkit: managed tree discovery, payload shapes,
// normalisation and write-back, catalog export, hub repository state.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/clock.h"
#include "common/errors.h"
#include "common/sha256.h"
#include "support/testhub.h"
#include "support/testutil.h"
#include "voxmill/models/hubdesk.h"
#include "voxmill/models/installation.h"

namespace voxmill {
namespace {

namespace fs = std::filesystem;
using sonara::testing::TempDir;
using sonara::testing::TestHub;
using sonara::testing::read_file;
using sonara::testing::write_file;

// Runs f and returns the message of the E it throws, so a test can compare the whole text. An
// exception of another type is not caught here and fails the test through gtest.
template <typename E, typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  // ADD_FAILURE is non-fatal and, unlike FAIL, may stand in a function that returns a value. It
  // matters for callers that merely check that a word is absent from the message, because the
  // empty string returned below would pass such a check.
  ADD_FAILURE() << "no error of the expected kind";
  return "";
}

// A null source or artifact leaves the member out instead of storing null. Members go in as id,
// engine, source, artifact, runtime, and that order shows up again in the tests that compare
// dumped text or key lists.
Json distribution(const std::string& id, Json source = nullptr, Json artifact = nullptr) {
  Json d{{"id", id}, {"engine", "e"}};
  if (!source.is_null()) d["source"] = source;
  if (!artifact.is_null()) d["artifact"] = artifact;
  d["runtime"] = Json{{"entry_relpath", "payload"}};
  return d;
}

// A distribution that validates: source, artifact and install present.
Json full_distribution(const std::string& id, Json source_extra = Json::object()) {
  Json source{{"provider", "modelscope"}, {"repo_id", "t/__replace_me__"}};
  // update overwrites members that exist and adds the rest: passing repo_id "t/x" replaces the
  // placeholder but keeps the provider, while old_only is simply added.
  source.update(source_extra);
  Json d = distribution(id, source, Json{{"kind", "snapshot"}});
  d["install"] = Json{{"target_relpath", "payload"}};
  return d;
}

// dists must already be a JSON array. Callers build it with Json::array, so that a braced list is
// not taken for an object. The non-ASCII display name lets the write-back test see how such text
// is stored.
Json manifest(const std::string& model_id, Json dists) {
  return Json{{"model_id", model_id}, {"kind", "asr"}, {"display_name", "名字"}, {"distributions", dists}};
}

// gtest builds a new fixture object for each test, so the trees written below tmp_ are not shared
// between tests.
class HubdeskTest : public ::testing::Test {
 protected:
  // <managed>/<model>/<dist>/{voxmill_model.json,payload/...} and <catalog>/<model>.json
  void add_managed(const std::string& model, const std::string& dist,
                   const std::vector<std::pair<std::string, std::string>>& files) {
    fs::path dir = tmp_ / "managed" / model / dist;
    Json doc = manifest(model, Json::array({full_distribution(dist)}));
    write_file(dir / "voxmill_model.json", doc.dump(2));
    for (const auto& [rel, bytes] : files) write_file(dir / "payload" / rel, bytes);
    // The first call for a model decides its catalog file. After adding whisper/z and then
    // whisper/b the catalog lists z alone, and discovery is still expected to return both.
    if (!fs::exists(tmp_ / "catalog" / (model + ".json"))) write_file(tmp_ / "catalog" / (model + ".json"), doc.dump(2));
  }
  // Leaves model_ids and distribution_ids unset, which means no filtering. A test that wants a
  // filter sets it on the returned copy.
  DiscoverOptions opts() {
    DiscoverOptions o;
    o.catalog_dir = tmp_ / "catalog";
    return o;
  }
  TempDir tmp_;
};

// An artifact is a "file" when the payload holds exactly one entry and that is a top-level file. A
// nested file, an empty directory beside it or a hidden file turns it into a "snapshot".
TEST_F(HubdeskTest, PayloadShapes) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string kind;
    std::vector<std::string> want;
  };
  // In the last case "a-b/y" comes before "a/x" because '-' (0x2D) sorts below '/' (0x2F).
  // Comparing directory by directory would put "a" ahead of "a-b" and give the opposite order.
  const Case kCases[] = {
      {"one top file", {"weights.bin"}, {}, "file", {"weights.bin"}},
      {"one nested file", {"sub/weights.bin"}, {}, "snapshot", {"sub/weights.bin"}},
      {"file beside empty dir", {"weights.bin"}, {"empty"}, "snapshot", {"weights.bin"}},
      {"hidden file counts", {"weights.bin", ".DS_Store"}, {}, "snapshot", {".DS_Store", "weights.bin"}},
      {"code point order", {"a/x", "a-b/y"}, {}, "snapshot", {"a-b/y", "a/x"}},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case gets a directory of its own, p0, p1 and so on; files left by an earlier case
    // would change the shape of the next.
    fs::path dir = tmp_ / ("p" + std::to_string(n++));
    fs::create_directories(dir);
    for (const auto& f : c.files) write_file(dir / f, "x");
    for (const auto& d : c.dirs) fs::create_directories(dir / d);
    PayloadInspection p = inspect_payload(dir);
    EXPECT_EQ(p.artifact_kind, c.kind);
    EXPECT_EQ(p.file_paths, c.want);
    // For a file, artifact_path is the file itself and remote_path its name. For a snapshot,
    // artifact_path is the payload directory and remote_path stays unset.
    if (c.kind == "file") {
      EXPECT_EQ(p.artifact_path, dir / c.files[0]);
      EXPECT_EQ(p.remote_path, c.files[0]);
    } else {
      EXPECT_EQ(p.artifact_path, dir);
      EXPECT_FALSE(p.remote_path);
    }
  }
  // Directories without a file in them count as an empty payload, however deep they go.
  fs::create_directories(tmp_ / "only-dirs/a/b");
  EXPECT_EQ(error_of<sonara::ValueError>([&] { inspect_payload(tmp_ / "only-dirs"); }),
            "payload 目录为空: " + (tmp_ / "only-dirs").string());
  // A regular file where the payload directory should be gives the same error as a missing
  // directory.
  write_file(tmp_ / "afile", "x");
  EXPECT_EQ(error_of<sonara::FileNotFoundError>([&] { inspect_payload(tmp_ / "afile"); }),
            "payload 目录不存在: " + (tmp_ / "afile").string());
}

// The marker counts anywhere in the id and is matched case-sensitively. An absent id is a
// placeholder too, since there is nothing to publish to.
TEST_F(HubdeskTest, RepoIdRules) {
  EXPECT_TRUE(_is_placeholder_repo_id(std::nullopt));
  EXPECT_TRUE(_is_placeholder_repo_id("__replace_me__/x"));
  EXPECT_TRUE(_is_placeholder_repo_id("team/x__replace_me__"));
  EXPECT_FALSE(_is_placeholder_repo_id(""));
  EXPECT_FALSE(_is_placeholder_repo_id("__REPLACE_ME__/x"));
  EXPECT_EQ(_default_repo_id("team", "whisper-small", "pywhispercpp-ggml"), "team/whisper-small-pywhispercpp-ggml");
}

TEST_F(HubdeskTest, DiscoveryOrderFiltersAndErrors) {
  add_managed("whisper-small", "a", {{"m.bin", "1"}});
  add_managed("whisper", "z", {{"m.bin", "1"}});
  add_managed("whisper", "b", {{"m.bin", "1"}});
  // Entries were added out of order and must come back sorted by model, then distribution. The
  // names are compared separately: as joined strings "whisper-small/a" would precede "whisper/b",
  // because '-' sorts below '/'.
  auto all = discover_managed_distributions(tmp_ / "managed", opts());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].model_id + "/" + all[0].distribution_id, "whisper/b");
  EXPECT_EQ(all[1].model_id + "/" + all[1].distribution_id, "whisper/z");
  EXPECT_EQ(all[2].model_id + "/" + all[2].distribution_id, "whisper-small/a");
  EXPECT_EQ(all[0].payload_dir, tmp_ / "managed/whisper/b/payload");
  EXPECT_EQ(all[0].catalog_manifest_path, tmp_ / "catalog/whisper.json");

  // A skipped entry is not examined, even when it is broken.
  fs::remove_all(tmp_ / "managed/whisper-small/a/payload");
  DiscoverOptions o = opts();
  // Both filters have to match. whisper/b passes the model filter but not the distribution filter,
  // so z alone remains.
  o.model_ids = std::set<std::string>{"whisper"};
  o.distribution_ids = std::set<std::string>{"z"};
  auto some = discover_managed_distributions(tmp_ / "managed", o);
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0].distribution_id, "z");

  // Without filters the entry whose payload was removed is examined again, and its error ends the
  // whole discovery instead of dropping that one entry.
  EXPECT_EQ(error_of<sonara::FileNotFoundError>([&] { discover_managed_distributions(tmp_ / "managed", opts()); }),
            "缺少 payload 目录: " + (tmp_ / "managed/whisper-small/a/payload").string());
  // An empty set is a filter that matches nothing, unlike an unset one. The result is the same
  // error as for a root that does not exist.
  o.model_ids = std::set<std::string>{};
  EXPECT_EQ(error_of<sonara::FileNotFoundError>([&] { discover_managed_distributions(tmp_ / "managed", o); }),
            "在 " + (tmp_ / "managed").string() + " 下未找到可处理的受管模型目录。");
  EXPECT_EQ(error_of<sonara::FileNotFoundError>([&] { discover_managed_distributions(tmp_ / "nowhere", opts()); }),
            "在 " + (tmp_ / "nowhere").string() + " 下未找到可处理的受管模型目录。");

  // The model filter works on the directory name: the entry sits under whisper and is reached
  // although its manifest says "other". The mismatch is then an error.
  write_file(tmp_ / "managed/whisper/b/voxmill_model.json", manifest("other", Json::array({full_distribution("b")})).dump());
  o = opts();
  o.model_ids = std::set<std::string>{"whisper"};
  EXPECT_EQ(error_of<sonara::ValueError>([&] { discover_managed_distributions(tmp_ / "managed", o); }),
            "受管目录与 manifest.model_id 不一致: 目录=whisper, manifest=other");
  fs::remove(tmp_ / "catalog/whisper.json");
  // Puts a matching model_id back first; otherwise the mismatch error could hide the missing
  // catalog file that is tested here.
  write_file(tmp_ / "managed/whisper/b/voxmill_model.json", manifest("whisper", Json::array({full_distribution("b")})).dump());
  EXPECT_EQ(error_of<sonara::FileNotFoundError>([&] { discover_managed_distributions(tmp_ / "managed", o); }),
            "缺少源码 catalog: " + (tmp_ / "catalog/whisper.json").string());
}

TEST_F(HubdeskTest, NormalisationKeepsOrderAndInput) {
  write_file(tmp_ / "file/weights.bin", "abcd");
  write_file(tmp_ / "snap/a.txt", "a");
  write_file(tmp_ / "snap/sub/b.txt", "bb");
  // The source lacks a provider and carries an unknown member, and the install block has values
  // that normalisation must treat differently for a file and for a snapshot.
  Json in = distribution("d", Json{{"repo_id", "old"}, {"extra", 1}});
  in["install"] = Json{{"target_relpath", "keep/me"}, {"extract", true}};
  // A copy taken before the call shows that the function works on its own document and leaves the
  // caller's alone.
  const Json before = in;

  Json file = _normalize_distribution_data(in, inspect_payload(tmp_ / "file"), "team/x", "main");
  EXPECT_EQ(in, before);
  // Comparing dumped text pins the member order as well. repo_id keeps its first place with a new
  // value, extra survives, and the missing members are appended.
  EXPECT_EQ(file["source"].dump(),
            R"({"repo_id":"team/x","extra":1,"provider":"modelscope","revision":"main","remote_path":"weights.bin"})");
  EXPECT_EQ(file["artifact"].dump(),
            Json({{"kind", "file"}, {"archive_format", nullptr}, {"sha256", sonara::sha256_hex("abcd")}, {"size", 4}})
                .dump());
  // A file keeps the target_relpath it had, but extract goes from true to false, as the artifact
  // is a plain file and not an archive.
  EXPECT_EQ(file["install"].dump(), R"({"target_relpath":"keep/me","extract":false,"strip_top_level":false})");

  Json snap = _normalize_distribution_data(in, inspect_payload(tmp_ / "snap"), "team/x", "v1");
  EXPECT_TRUE(snap["source"]["remote_path"].is_null());
  // The size of a snapshot is the sum of its files: 1 byte in a.txt plus 2 in sub/b.txt.
  EXPECT_EQ(snap["artifact"]["size"], 3);
  EXPECT_EQ(snap["artifact"]["sha256"], _path_sha256(tmp_ / "snap"));
  // A snapshot does not keep "keep/me": its target is always the payload directory.
  EXPECT_EQ(snap["install"]["target_relpath"], "payload");
  // Members added to a bare distribution come in step order.
  std::vector<std::string> keys;
  for (auto it = snap.begin(); it != snap.end(); ++it) keys.push_back(it.key());
  // The first five members were in the input and hold their places; artifact was absent there and
  // is appended last.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "engine", "source", "runtime", "install", "artifact"}));
}

TEST_F(HubdeskTest, WriteBackReplacesEntryAtomicallyOrNotAtAll) {
  // Entry b has the member old_only in its source, so the test can tell replacing the entry from
  // merging into it.
  Json doc = manifest("m", Json::array({full_distribution("a"), full_distribution("b", Json{{"old_only", true}})}));
  fs::path path = tmp_ / "m.json";
  _write_json(path, doc);
  std::string text = read_file(path);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("名字"), std::string::npos);

  Json normalized = full_distribution("b", Json{{"repo_id", "t/x"}});
  _sync_distribution_in_manifest(path, "b", normalized);
  Json back = _read_json(path);
  EXPECT_EQ(back["distributions"][0], full_distribution("a"));
  EXPECT_FALSE(back["distributions"][1]["source"].contains("old_only"));
  EXPECT_EQ(back["distributions"][1], normalized);

  // Reference text for the two failing calls below: an unknown id and an entry that does not
  // validate must both leave the file byte for byte as it was.
  const std::string good = read_file(path);
  EXPECT_EQ(error_of<sonara::KeyError>([&] { _sync_distribution_in_manifest(path, "zz", normalized); }),
            "未找到 distribution `zz`。");
  Json invalid = normalized;
  // A numeric id breaks the manifest's schema, so the error has to come before the file is
  // replaced.
  invalid["id"] = 5;
  EXPECT_THROW(_sync_distribution_in_manifest(path, "b", invalid), sonara::Error);
  EXPECT_EQ(read_file(path), good);
  // Any other extension in the directory would be a temporary file left behind by a failed or
  // finished write.
  for (const auto& e : fs::directory_iterator(tmp_.path())) EXPECT_EQ(e.path().extension(), ".json");

  write_file(tmp_ / "array.json", "[1]");
  EXPECT_THROW(_read_json(tmp_ / "array.json"), sonara::TypeError);
  // The 100 brackets are balanced, so this is well-formed JSON. It is refused for its depth while
  // decoding, before the check for a top-level object could raise TypeError as it does for "[1]".
  write_file(tmp_ / "deep.json", std::string(100, '[') + std::string(100, ']'));
  EXPECT_THROW(_read_json(tmp_ / "deep.json"), sonara::JsonDecodeError);
}

TEST_F(HubdeskTest, DownloadableRule) {
  // Each case goes through DistributionManifest::from_dict, so the rule is tested on parsed
  // manifests and every case also has to be a valid one.
  auto make = [](Json source, Json artifact) {
    Json d = distribution("d", source, artifact);
    d["install"] = Json{{"target_relpath", "payload"}};
    return DistributionManifest::from_dict(d);
  };
  Json full{{"size", 1}, {"sha256", std::string(64, 'a')}};
  auto src = [](Json remote, const std::string& repo = "t/x", const std::string& provider = "modelscope") {
    Json s{{"provider", provider}, {"repo_id", repo}};
    if (!remote.is_null() || remote.is_string()) s["remote_path"] = remote;
    return s;
  };
  // With complete set to false the artifact has a size but no sha256, which is enough to make it
  // undownloadable.
  auto art = [&](const std::string& kind, bool complete = true) {
    Json a = complete ? full : Json{{"size", 1}};
    a["kind"] = kind;
    return a;
  };
  struct Case {
    const char* name;
    DistributionManifest d;
    bool want;
  };
  // A file needs a remote_path, since it names what to fetch; a snapshot does without one because
  // it takes the whole repository. Provider, real repo_id and sha256 are required besides, and
  // each of the last three cases breaks one of them.
  const Case kCases[] = {
      {"file with path", make(src("m.bin"), art("file")), true},
      {"file without path", make(src(nullptr), art("file")), false},
      {"file empty path", make(src(""), art("file")), false},
      {"snapshot without path", make(src(nullptr), art("snapshot")), true},
      {"snapshot empty path", make(src(""), art("snapshot")), false},
      {"archive", make(src(""), art("archive")), true},
      {"other provider", make(src("m.bin", "t/x", "huggingface"), art("file")), false},
      {"placeholder", make(src("m.bin", "t/__replace_me__"), art("file")), false},
      {"no sha256", make(src("m.bin"), art("file", false)), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_distribution_is_downloadable(c.d), c.want);
  }
}

TEST_F(HubdeskTest, CatalogExport) {
  Json good = distribution("good", Json{{"provider", "modelscope"}, {"repo_id", "t/x"}, {"remote_path", "m.bin"}},
                           Json{{"kind", "file"}, {"size", 4}, {"sha256", std::string(64, 'a')}});
  good["install"] = Json{{"target_relpath", "payload/m.bin"}};
  // Not downloadable for two reasons: the repo_id is a placeholder, and the artifact has neither
  // size nor sha256.
  Json bad = distribution("bad", Json{{"provider", "modelscope"}, {"repo_id", "t/__replace_me__"}},
                          Json{{"kind", "snapshot"}});
  bad["install"] = Json{{"target_relpath", "payload"}};
  write_file(tmp_ / "catalog/zeta.json", manifest("zeta", Json::array({bad, good})).dump());
  write_file(tmp_ / "catalog/alpha.json", manifest("alpha", Json::array({bad})).dump());
  // The existence of this file is what makes managed_example_available true below; its content is
  // an empty object and there is no payload beside it.
  write_file(tmp_ / "managed/zeta/good/voxmill_model.json", "{}");
  // A fixed clock makes generated_at predictable, so it can be compared exactly.
  sonara::FakeClock clock;

  ExportCatalogOptions o;
  o.catalog_dir = tmp_ / "catalog";
  o.clock = &clock;
  Json doc = export_model_catalog(o);
  EXPECT_EQ(doc["generated_at"], sonara::local_iso(clock.now()));
  // alpha has no downloadable distribution and disappears as a whole; zeta stays with its one good
  // entry.
  EXPECT_EQ(doc["model_count"], 1);
  EXPECT_EQ(doc["downloadable_distribution_count"], 1);
  ASSERT_EQ(doc["models"].size(), 1u);
  const Json& d = doc["models"][0]["distributions"][0];
  // Pins the complete exported entry, order included. Members the manifest lacks are still written
  // with defaults, such as a null revision and an empty required_files list.
  EXPECT_EQ(d.dump(), R"({"id":"good","engine":"e","loader":"","format":"","downloadable":true,)"
                      R"("artifact":{"kind":"file","size":4,"sha256":")" + std::string(64, 'a') +
                          R"("},"source":{"provider":"modelscope","repo_id":"t/x","revision":null,)"
                          R"("remote_path":"m.bin"},"runtime":{"path_type":"","entry_relpath":"payload",)"
                          R"("required_files":[],"defaults":{}},"supports":{"platforms":[],"providers":[]},)"
                          R"("language_support":null})");
  EXPECT_FALSE(doc.contains("catalog_dir"));

  // With undownloadable entries included the model count rises to 2, but the downloadable count
  // stays at 1, because it counts by the rule and not by what is listed.
  o.include_undownloadable = true;
  o.include_debug_metadata = true;
  o.managed_root = tmp_ / "managed";
  doc = export_model_catalog(o);
  EXPECT_EQ(doc["model_count"], 2);
  EXPECT_EQ(doc["downloadable_distribution_count"], 1);
  // Models are sorted by id, although zeta was written first. Distributions keep the order of
  // their manifest, so bad stays ahead of good.
  EXPECT_EQ(doc["models"][0]["model_id"], "alpha");
  EXPECT_EQ(doc["models"][1]["distributions"][0]["id"], "bad");
  EXPECT_EQ(doc["models"][1]["distributions"][1]["managed_example_available"], true);
  EXPECT_EQ(doc["models"][1]["distributions"][0]["managed_example_available"], false);
  EXPECT_EQ(doc["managed_root"], (tmp_ / "managed").string());

  // An empty set selects no model, and here that gives an empty catalog, whereas discovery raises
  // an error.
  o.model_ids = std::set<std::string>{};
  EXPECT_EQ(export_model_catalog(o)["model_count"], 0);
}

class HubStateTest : public ::testing::Test {
 protected:
  // Proxy settings inherited from the environment must not affect the requests to the test hub.
  void SetUp() override { sonara::testing::clear_proxy_env(); }
  // Two files make this a snapshot. Their names and bytes match what the listing test puts on the
  // hub, so local and remote start out equal.
  PayloadInspection snapshot() {
    write_file(tmp_ / "payload/a.bin", "aaaa");
    write_file(tmp_ / "payload/sub/b.txt", "b");
    return inspect_payload(tmp_ / "payload");
  }
  TempDir tmp_;
  TestHub hub_;
};

TEST_F(HubStateTest, ListingRevisionAndUnchanged) {
  HubApi api(hub_.url());
  PayloadInspection snap = snapshot();
  // A repository that does not exist is an ordinary answer, false or an empty map, and not an
  // exception; a first publish depends on that.
  EXPECT_FALSE(_repo_exists(api, "t/none", std::nullopt));
  EXPECT_TRUE(_list_remote_file_meta(api, "t/none", "main", std::nullopt).empty());

  hub_.add_file("t/snap", "README.md", "r");
  hub_.add_file("t/snap", "a.bin", "aaaa");
  hub_.add_file("t/snap", "sub/b.txt", "b");
  // The hub lists directories as entries too. The expected path set has no "sub", so they must be
  // filtered out.
  hub_.add_tree("t/snap", "sub");
  EXPECT_TRUE(_repo_exists(api, "t/snap", std::nullopt));
  EXPECT_EQ(_list_remote_file_paths(api, "t/snap", "master", std::nullopt),
            (std::set<std::string>{"README.md", "a.bin", "sub/b.txt"}));
  auto [rev, files] = _resolve_remote_revision_and_files(api, "t/snap", "main", std::nullopt, snap);
  EXPECT_EQ(rev, "main");
  EXPECT_TRUE(_artifact_exists_remotely(snap, files));
  // README.md exists on the hub alone and does not count as a difference.
  EXPECT_TRUE(_artifact_is_unchanged(snap, tmp_ / "payload", files));
  // A tag is tried alone.
  EXPECT_EQ(_resolve_remote_revision_and_files(api, "t/snap", "v9", std::nullopt, snap).first, "v9");

  // One remote file that is neither local nor hub metadata means changed, because a publish would
  // have to delete it.
  RemoteFileMap extra = files;
  extra["c.bin"] = Json{{"Path", "c.bin"}};
  EXPECT_FALSE(_artifact_is_unchanged(snap, tmp_ / "payload", extra));
  // Without a remote digest equality cannot be shown, so the artifact counts as changed even
  // though path and size agree.
  RemoteFileMap no_sha = files;
  no_sha["a.bin"].erase("Sha256");
  EXPECT_FALSE(_artifact_is_unchanged(snap, tmp_ / "payload", no_sha));
  // A repository with nothing but README.md and configuration.json holds hub metadata and no
  // artifact yet.
  RemoteFileMap only_meta{{"README.md", Json{{"Path", "README.md"}}}, {"configuration.json", Json::object()}};
  EXPECT_FALSE(_artifact_exists_remotely(snap, only_meta));
  write_file(tmp_ / "payload/a.bin", "aaab");  // same size, other bytes
  EXPECT_FALSE(_artifact_is_unchanged(snap, tmp_ / "payload", files));

  EXPECT_EQ(_timestamp_slug(sonara::FakeClock()).size(), 15u);
}

}  // namespace
}  // namespace voxmill

namespace voxmill {
namespace {

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sonara::testing::clear_proxy_env();
    hub_.require_token("tok-secret");
  }
  // One managed distribution with a placeholder repository id.
  void add(const std::string& model, const std::string& dist, const std::string& target_relpath,
           const std::string& entry, const std::vector<std::pair<std::string, std::string>>& files) {
    // The artifact kind is "file" even for payloads with several files; publishing derives the
    // real kind from the payload and writes it back.
    Json d{{"id", dist},
           {"engine", "e"},
           {"source", {{"provider", "modelscope"}, {"repo_id", "__replace_me__/x"}}},
           {"artifact", {{"kind", "file"}}},
           {"install", {{"target_relpath", target_relpath}}},
           {"runtime", {{"entry_relpath", entry}}}};
    Json doc{{"model_id", model}, {"kind", "asr"}, {"distributions", Json::array({d})}};
    fs::path dir = tmp_ / "managed" / model / dist;
    write_file(dir / "voxmill_model.json", doc.dump(2));
    for (const auto& [rel, bytes] : files) write_file(dir / "payload" / rel, bytes);
    // Replaces any earlier catalog file of the model, unlike add_managed, so these tests use one
    // distribution per model.
    write_file(tmp_ / "catalog" / (model + ".json"), doc.dump(2));
  }
  PublishOptions opts() {
    PublishOptions o;
    o.catalog_dir = tmp_ / "catalog";
    o.ns = "team";
    o.token = "tok-secret";
    o.endpoint = hub_.url();
    return o;
  }
  // Installs through the model store and returns the installed payload digest.
  std::string install_digest(const std::string& model, const std::string& dist, const std::string& rel) {
    // Reads the catalog that publishing has rewritten, so it works after a successful upload and
    // not before. force allows a repeated install over an earlier one, and the client is built
    // from the URL without the publishing token.
    InstallOptions io;
    io.distribution = dist;
    io.models_root = tmp_ / "models";
    io.catalog_dir = tmp_ / "catalog";
    io.force = true;
    io.hub = std::make_shared<HubApi>(hub_.url());
    install_model(model, io);
    return _path_sha256(tmp_ / "models" / model / dist / rel);
  }
  TempDir tmp_;
  TestHub hub_;
};

TEST_F(PublishTest, FileAndSnapshotRoundTripThroughTheStore) {
  add("m", "file-d", "payload/w.bin", "payload/w.bin", {{"w.bin", std::string(3000, 'w')}});
  add("s", "snap-d", "payload", "payload", {{"a.bin", "aaaa"}, {"sub/b.txt", "bee"}});
  auto results = upload_managed_distributions(tmp_ / "managed", opts());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["repo_id"], "team/m-file-d");
  EXPECT_EQ(results[0]["status"], "uploaded");
  EXPECT_EQ(results[0]["revision"], "master");  // the new repository has no "main" branch
  // A dry run returns one member fewer, 17; both counts have to be adjusted when the result gains
  // or loses a member.
  EXPECT_EQ(results[0].size(), 18u);
  EXPECT_EQ(hub_.files("team/m-file-d").at("w.bin"), std::string(3000, 'w'));
  EXPECT_EQ(hub_.files("team/s-snap-d").size(), 2u);
  // Results may be printed or logged, so the token must not appear anywhere in them.
  for (const auto& r : results) EXPECT_EQ(r.dump().find("tok-secret"), std::string::npos);

  // A successful upload replaces the placeholder in the catalog and writes the identical entry to
  // the managed manifest.
  Json catalog = _read_json(tmp_ / "catalog/m.json");
  EXPECT_EQ(catalog["distributions"][0]["source"]["repo_id"], "team/m-file-d");
  EXPECT_EQ(_read_json(tmp_ / "managed/m/file-d/voxmill_model.json")["distributions"][0], catalog["distributions"][0]);

  EXPECT_EQ(install_digest("m", "file-d", "payload/w.bin"), _path_sha256(tmp_ / "managed/m/file-d/payload/w.bin"));
  EXPECT_EQ(install_digest("s", "snap-d", "payload"), _path_sha256(tmp_ / "managed/s/snap-d/payload"));

  // Nothing changed: skip_unchanged uploads nothing.
  const int commits = hub_.commit_count("team/s-snap-d");
  PublishOptions o = opts();
  o.skip_unchanged = true;
  auto again = upload_managed_distributions(tmp_ / "managed", o);
  EXPECT_EQ(again[1]["status"], "skipped_unchanged");
  EXPECT_EQ(hub_.commit_count("team/s-snap-d"), commits);
}

TEST_F(PublishTest, RepublishPrunesStaleAndRepairsAHalfwayFailure) {
  add("s", "snap-d", "payload", "payload", {{"a.bin", "aaaa"}, {"old.txt", "old"}});
  upload_managed_distributions(tmp_ / "managed", opts());
  // This file is not in the payload either, but it belongs to the hub, so pruning must spare it
  // while it deletes old.txt.
  hub_.add_file("team/s-snap-d", "README.md", "card");
  fs::remove(tmp_ / "managed/s/snap-d/payload/old.txt");
  write_file(tmp_ / "managed/s/snap-d/payload/new.txt", "new");
  const std::string catalog_before = read_file(tmp_ / "catalog/s.json");

  // The upload commit lands, the pruning commit fails: the run fails and
  // neither manifest is written.
  hub_.fail_commit("team/s-snap-d", hub_.commit_count("team/s-snap-d") + 1, 500);
  EXPECT_THROW(upload_managed_distributions(tmp_ / "managed", opts()), sonara::Error);
  EXPECT_EQ(read_file(tmp_ / "catalog/s.json"), catalog_before);
  EXPECT_TRUE(hub_.files("team/s-snap-d").count("old.txt"));

  // A plain second run repairs the state. Deletions are worked out from the remote listing, so
  // old.txt, still there after the failure, is found again.
  auto results = upload_managed_distributions(tmp_ / "managed", opts());
  EXPECT_EQ(results[0]["planned_deletions"], Json::array({"old.txt"}));
  EXPECT_EQ(results[0]["deleted_remote_files"], Json::array({"old.txt"}));
  auto files = hub_.files("team/s-snap-d");
  EXPECT_EQ(files.size(), 3u);  // a.bin, new.txt and the hub's own README.md
  EXPECT_EQ(files.at("new.txt"), "new");
  EXPECT_EQ(install_digest("s", "snap-d", "payload"), _path_sha256(tmp_ / "managed/s/snap-d/payload"));
}

TEST_F(PublishTest, RoundTripReportsAndRemovesItsTemporaryRoot) {
  add("m", "file-d", "payload/w.bin", "payload/w.bin", {{"w.bin", std::string(2000, 'w')}});
  add("s", "snap-d", "payload", "payload", {{"a.bin", "aaaa"}, {"sub/b.txt", "bee"}});
  upload_managed_distributions(tmp_ / "managed", opts());
  // The directory has to exist before TMPDIR points to it. With the temporary root created in
  // here, an empty directory afterwards proves it was removed.
  fs::create_directories(tmp_ / "tmp");
  sonara::testing::ScopedEnv tmpdir("TMPDIR", (tmp_ / "tmp").string());
  RoundtripOptions ro;
  ro.catalog_dir = tmp_ / "catalog";
  ro.hub = std::make_shared<HubApi>(hub_.url());
  Json report = verify_download_roundtrip(tmp_ / "managed", ro);
  EXPECT_TRUE(report["success"]);
  EXPECT_TRUE(report["temporary_models_root"]);
  ASSERT_EQ(report["results"].size(), 2u);
  EXPECT_EQ(report["results"][1]["artifact_kind"], "snapshot");
  EXPECT_TRUE(report["results"][1]["artifact_check"]["sha256_match"]);
  EXPECT_TRUE(fs::is_empty(tmp_ / "tmp"));

  // Same size, other bytes: reported, not raised.
  write_file(tmp_ / "managed/s/snap-d/payload/a.bin", "aaab");
  report = verify_download_roundtrip(tmp_ / "managed", ro);
  EXPECT_FALSE(report["success"]);
  EXPECT_TRUE(report["results"][1]["artifact_check"]["size_match"]);
  EXPECT_FALSE(report["results"][1]["artifact_check"]["sha256_match"]);

  // The second install fails: the error reaches the caller and the
  // temporary root is gone all the same.
  hub_.fail_file("team/s-snap-d", "a.bin", 500);
  EXPECT_THROW(verify_download_roundtrip(tmp_ / "managed", ro), sonara::Error);
  EXPECT_TRUE(fs::is_empty(tmp_ / "tmp"));
}

TEST_F(PublishTest, FailuresAreReportedNotRetriedAway) {
  add("m", "file-d", "payload/w.bin", "payload/w.bin", {{"w.bin", "w"}});
  PublishOptions o = opts();
  // force and skip_existing contradict each other and are refused together instead of one silently
  // winning.
  o.force = true;
  o.skip_existing = true;
  EXPECT_THROW(upload_managed_distributions(tmp_ / "managed", o), sonara::ValueError);

  // A bad token: the failure on "main" is the run's error, no retry on "master".
  o = opts();
  o.token = "wrong";
  std::string text = error_of<sonara::Error>([&] { upload_managed_distributions(tmp_ / "managed", o); });
  // The error text must not repeat the token that was passed in.
  EXPECT_EQ(text.find("wrong"), std::string::npos);
  EXPECT_EQ(hub_.commit_count("team/m-file-d"), 0);

  o = opts();
  // The managed manifest still has its placeholder, as the failed run wrote nothing back; without
  // a namespace no repository id can be formed.
  o.ns.reset();
  EXPECT_EQ(error_of<sonara::ValueError>([&] { upload_managed_distributions(tmp_ / "managed", o); }),
            "distribution `m/file-d` 仍是占位 repo_id，请通过 `--namespace` 指定命名空间。");

  o = opts();
  o.dry_run = true;
  auto dry = upload_managed_distributions(tmp_ / "managed", o);
  EXPECT_EQ(dry[0]["status"], "dry_run");
  EXPECT_EQ(dry[0].size(), 17u);
  // A dry run reports its plan without even creating the repository.
  EXPECT_FALSE(hub_.has_repo("team/m-file-d"));
}

}  // namespace
}  // namespace voxmill

namespace voxmill {
namespace {

TEST(HubTokenTest, OwnerOnlyFileOrEnvironment) {
  TempDir tmp;
  sonara::testing::ScopedEnv env(HUB_TOKEN_ENV, "env-token");
  EXPECT_EQ(read_hub_token(std::nullopt), "env-token");
  write_file(tmp / "token", "file-token\n");
  ::chmod((tmp / "token").c_str(), 0600);
  // The file wins over the environment variable, which is still set here, and the trailing newline
  // is stripped.
  EXPECT_EQ(read_hub_token(tmp / "token"), "file-token");
  // Group read, other read and both: any one of these bits is enough for the file to be refused.
  for (mode_t mode : {0640, 0604, 0644}) {
    SCOPED_TRACE(mode);
    ::chmod((tmp / "token").c_str(), mode);
    std::string text = error_of<sonara::ValueError>([&] { read_hub_token(tmp / "token"); });
    EXPECT_EQ(text.find("file-token"), std::string::npos);
  }
  // Unsets the variable for the rest of the test. With neither file nor variable the result is an
  // empty optional and not an error.
  sonara::testing::ScopedEnv none(HUB_TOKEN_ENV, std::nullopt);
  EXPECT_FALSE(read_hub_token(std::nullopt));
}

}  // namespace
}  // namespace voxmill

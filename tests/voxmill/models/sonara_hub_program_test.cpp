// The built `sonara-hub` program against the test hub: each command's exit
// status (0 done, 1 failure, 2 usage), the help text, and the hub token rules
// (the environment or an owner-only --token-file, never an argument, never
// printed).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/childproc.h"
#include "common/jsonio.h"
#include "support/testhub.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using sonara::Json;
using sonara::testing::TempDir;
using sonara::testing::TestHub;
using sonara::testing::write_file;

// The hub accepts only this value, and the tests search the program's output for the same text, so
// it must be distinctive enough never to turn up there by chance.
constexpr const char* kToken = "tok-hub-secret-5150";

// GoogleTest builds a new fixture for each test, so every test starts with its own folders and an
// empty commit history on its own hub. Nothing published in one test can be seen in another.
class SonaraHubProgram : public ::testing::Test {
 protected:
  SonaraHubProgram() {
    sonara::testing::clear_proxy_env();
    hub_.require_token(kToken);
    // One managed file distribution whose repository id is still a placeholder.
    Json d{{"id", "file-d"},
           {"engine", "e"},
           {"source", {{"provider", "modelscope"}, {"repo_id", "__replace_me__/x"}}},
           {"artifact", {{"kind", "file"}}},
           {"install", {{"target_relpath", "payload/w.bin"}}},
           {"runtime", {{"entry_relpath", "payload/w.bin"}}}};
    // The same document goes to the managed copy and to the catalog, so both sides agree on the
    // model and distribution ids.
    Json doc{{"model_id", "m"}, {"kind", "asr"}, {"display_name", "名字"}, {"distributions", Json::array({d})}};
    write_file(managed() / "m" / "file-d" / "voxmill_model.json", doc.dump(2));
    // The 3000 bytes are what inspect must report as the size and what the hub must hold after a
    // publish.
    write_file(managed() / "m" / "file-d" / "payload" / "w.bin", std::string(3000, 'w'));
    write_file(catalog() / "m.json", doc.dump(2));
  }

  fs::path managed() const { return tmp_.path() / "managed"; }
  fs::path catalog() const { return tmp_.path() / "catalog"; }

  // Runs the program with `env` added to the environment (the token variable
  // is cleared unless given there).
  sonara::RunResult run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> argv{SONARA_HUB_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    sonara::RunOptions o;
    o.env_add = std::move(env);
    // A variable the caller left out is set here instead of being inherited, so a token in the
    // developer's shell cannot make the "no token" case pass. The domain defaults to the test hub,
    // which matters for commands run without --endpoint, such as verify.
    for (const char* name : {"MODELSCOPE_API_TOKEN", "MODELSCOPE_DOMAIN"}) {
      const bool given = std::any_of(o.env_add.begin(), o.env_add.end(), [&](const auto& e) { return e.first == name; });
      if (!given) o.env_add.emplace_back(name, std::string(name) == "MODELSCOPE_DOMAIN" ? hub_.url() : "");
    }
    o.timeout_s = 120;
    o.search_path = false;
    return sonara::run_process(argv, o);
  }

  // Options in `more` come after the fixed ones. The token is left out on purpose: each caller
  // supplies it through the environment or a token file.
  std::vector<std::string> publish(std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"publish",     "--managed-root", managed().string(), "--catalog-dir",
                                  catalog().string(), "--namespace",    "team",             "--endpoint",
                                  hub_.url()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  // The mode is set after writing, so the umask has no say in it. The text ends in a newline that
  // is not part of the token, so a login from this file works only if the program drops the line
  // end.
  fs::path token_file(const std::string& name, mode_t mode) {
    const fs::path p = tmp_.path() / name;
    write_file(p, std::string(kToken) + "\n");
    ::chmod(p.c_str(), mode);
    return p;
  }

  TempDir tmp_;
  TestHub hub_;
};

TEST_F(SonaraHubProgram, HelpAndUsageErrors) {
  const sonara::RunResult help = run({"--help"});
  EXPECT_EQ(help.status.returncode(), 0);
  for (const char* word : {"inspect", "export-catalog", "publish", "verify", "MODELSCOPE_API_TOKEN"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word << "\n" << help.out;
  }
  const sonara::RunResult publish_help = run({"publish", "--help"});
  EXPECT_EQ(publish_help.status.returncode(), 0);
  EXPECT_NE(publish_help.out.find("--token-file"), std::string::npos) << publish_help.out;

  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  // Each of these must be refused as a usage error, status 2. The --token case matters most: the
  // option does not exist, and the refusal must not echo the value that followed it.
  const Case cases[] = {
      {"no command", {}},
      {"unknown command", {"upload"}},
      {"unknown option", {"inspect", "--everything"}},
      {"missing value", {"publish", "--token-file"}},
      {"the token as an argument", {"publish", "--token", kToken}},
      {"two commands", {"inspect", "verify"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sonara::RunResult r = run(c.argv);
    EXPECT_EQ(r.status.returncode(), 2) << r.out << r.err;
    EXPECT_EQ(r.out.find(kToken), std::string::npos);
    EXPECT_EQ(r.err.find(kToken), std::string::npos);
  }
}

TEST_F(SonaraHubProgram, InspectAndExportCatalog) {
  const sonara::RunResult inspect = run({"inspect", "--managed-root", managed().string(), "--catalog-dir", catalog().string()});
  ASSERT_EQ(inspect.status.returncode(), 0) << inspect.err;
  const Json listed = Json::parse(inspect.out);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["model_id"], "m");
  EXPECT_EQ(listed[0]["artifact_kind"], "file");
  EXPECT_EQ(listed[0]["size"], 3000);

  const fs::path out = tmp_.path() / "export" / "model_catalog.json";
  fs::create_directories(out.parent_path());
  const sonara::RunResult exported = run({"export-catalog", "--catalog-dir", catalog().string(), "--include-undownloadable",
                                          "--output", out.string()});
  ASSERT_EQ(exported.status.returncode(), 0) << exported.err;
  // With --output the catalog goes to the file alone, and stdout stays empty.
  EXPECT_EQ(exported.out, "");
  EXPECT_NO_THROW(Json::parse(sonara::testing::read_file(out)));

  // The command line is well formed but the folder does not exist, so this is a failure with
  // status 1 and a message on stderr, not a usage error with status 2.
  const sonara::RunResult missing = run({"inspect", "--managed-root", (tmp_.path() / "nothing").string()});
  EXPECT_EQ(missing.status.returncode(), 1);
  EXPECT_NE(missing.err.find("致命错误: "), std::string::npos) << missing.err;
}

// The cases share one hub and run in order. The refused runs and the dry run must leave it
// untouched, the owner-only file case makes the first commit, and the last case needs that commit
// in order to find nothing changed.
TEST_F(SonaraHubProgram, TokenFromTheEnvironmentOrAnOwnerOnlyFileNeverPrinted) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::vector<std::pair<std::string, std::string>> env;
    int status;
    // An empty string is found at position 0 of any text, so the successful cases demand nothing
    // of stderr.
    std::string err_has;
    bool writes;  // the run commits to the hub
  };
  // Both files hold the correct token, so only the mode can explain why one is accepted and the
  // other refused.
  const fs::path owner_only = token_file("token", 0600);
  const fs::path readable = token_file("token-wide", 0644);
  const Case cases[] = {
      {"no token", {}, {}, 1, "致命错误: ", false},
      {"a wrong token", {}, {{"MODELSCOPE_API_TOKEN", "tok-wrong"}}, 1, "致命错误: ", false},
      {"a token file others can read", {"--token-file", readable.string()}, {}, 1, "权限过宽", false},
      {"a token file that is missing", {"--token-file", (tmp_.path() / "none").string()}, {}, 1, "令牌文件不存在", false},
      {"dry run from the environment", {"--dry-run"}, {{"MODELSCOPE_API_TOKEN", kToken}}, 0, "", false},
      {"from an owner-only file", {"--token-file", owner_only.string()}, {}, 0, "", true},
      {"again from the environment, unchanged", {"--skip-unchanged"}, {{"MODELSCOPE_API_TOKEN", kToken}}, 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is taken before each run, so the check below is about what this run added. After
    // the owner-only case has committed, the --skip-unchanged run must leave the new count as it
    // is.
    const int commits = hub_.commit_count("team/m-file-d");
    const sonara::RunResult r = run(publish(c.extra), c.env);
    EXPECT_EQ(r.status.returncode(), c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(kToken), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kToken), std::string::npos) << r.err;
    if (c.status == 0) {
      EXPECT_NO_THROW(Json::parse(r.out)) << r.out;
    }
    EXPECT_EQ(hub_.commit_count("team/m-file-d") > commits, c.writes);
  }
  // On the hub the file is named w.bin, without the payload/ folder it has in the managed copy.
  EXPECT_EQ(hub_.files("team/m-file-d").at("w.bin"), std::string(3000, 'w'));
}

// verify is given no namespace, endpoint or token of its own, so publish has to run first. The
// three runs then cover a match, a difference and a hub error.
TEST_F(SonaraHubProgram, VerifyEndsWithOneWhenTheRoundTripDiffers) {
  const sonara::RunResult published = run(publish(), {{"MODELSCOPE_API_TOKEN", kToken}});
  ASSERT_EQ(published.status.returncode(), 0) << published.out << published.err;
  const std::vector<std::string> verify = {"verify", "--managed-root", managed().string(), "--catalog-dir",
                                           catalog().string()};
  const sonara::RunResult same = run(verify);
  EXPECT_EQ(same.status.returncode(), 0) << same.out << same.err;
  EXPECT_EQ(Json::parse(same.out)["success"], true);

  // The managed copy changed after publishing: the hub's differs.
  write_file(managed() / "m" / "file-d" / "payload" / "w.bin", std::string(3000, 'x'));
  // The new content has the same length, 3000 bytes, so comparing sizes would not notice it. A
  // difference is still a finished check: the JSON report is printed with success false, and the
  // status is 1.
  const sonara::RunResult differs = run(verify);
  EXPECT_EQ(differs.status.returncode(), 1) << differs.out << differs.err;
  EXPECT_EQ(Json::parse(differs.out)["success"], false);

  // A hub that cannot serve the file: the failure itself.
  hub_.fail_file("team/m-file-d", "w.bin", 500);
  const sonara::RunResult failed = run(verify);
  EXPECT_EQ(failed.status.returncode(), 1);
  // The status is 1 here as well, so the message on stderr is what sets a hub error apart from a
  // difference.
  EXPECT_NE(failed.err.find("致命错误: "), std::string::npos) << failed.err;
}

}  // namespace

// A model hub for tests: a cpp-httplib server on 127.0.0.1 (free port) that
// speaks the parts of the ModelScope HTTP API the hub client uses.
//
//   sonara::testing::clear_proxy_env();
//   sonara::testing::TestHub hub;
//   hub.add_file("owner/repo", "model.onnx", bytes);        // listed with Size and Sha256
//   sonara::testing::ScopedEnv env("MODELSCOPE_DOMAIN", hub.url());
//   ... voxmill::install_model(...) / voxmill::HubApi(hub.url()) ...
//
// Served:
//   GET /api/v1/models/{owner}/{name}                     repository info (404 when unknown)
//   GET /api/v1/models/{owner}/{name}/revisions           {"Data": {"RevisionMap": {"Branches", "Tags"}}}
//   GET /api/v1/models/{owner}/{name}/repo/files          {"Data": {"Files": [records]}}  (Revision, Recursive)
//   GET /api/v1/models/{owner}/{name}/repo?FilePath=...   the file's bytes
//   POST /api/v1/models                                   create a repository (409 when it exists)
//   POST /api/v1/repos/models/{owner}/{name}/commit/{rev} one commit of "create" (base64) and
//                                                         "delete" actions, applied all or none;
//                                                         404 for a branch the repository lacks
// Every answer is wrapped as {"Code": 200, "Success": true, "Message": "", "Data": ...}.
//
// Knobs make one file misbehave: fail_file (an HTTP status such as 500),
// truncate_file (announces the full length, sends fewer bytes, closes),
// set_listed_size / set_listed_sha256 (a listing that lies or says nothing),
// hide_file (listed, but 404 on download), set_served_bytes (another body,
// maybe compressed), pace_file (sent in pieces with a pause after each, for
// downloads that must take a while), hold_file (a download that waits for the
// test to release it). fail_listing makes the listing answer a status,
// set_listing_body any text. Thread-safe; requests() records what was asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace sonara::testing {

class TestHub {
 public:
  struct Request {
    std::string method;
    std::string path;                                 // without the query
    std::vector<std::pair<std::string, std::string>> params;  // decoded query, in order
    std::map<std::string, std::string> headers;       // as received
    std::string param(const std::string& name) const;  // "" when absent
  };

  TestHub();
  ~TestHub();
  TestHub(const TestHub&) = delete;
  TestHub& operator=(const TestHub&) = delete;

  // "http://127.0.0.1:<port>".
  std::string url() const;

  // Adds (or replaces) a file; its listing record has Name, Path, Type
  // "blob", Size and Sha256 of the bytes. Creates the repository with a
  // "master" branch on first use.
  void add_file(const std::string& repo, const std::string& path, const std::string& bytes);
  // A folder record (Type "tree") in the listing.
  void add_tree(const std::string& repo, const std::string& path);
  // A raw listing record added as is (duplicates, odd paths, ...), at the end
  // of the listing or, with `front`, at its start.
  void add_record(const std::string& repo, const nlohmann::ordered_json& record, bool front = false);
  void add_revision(const std::string& repo, const std::string& name, bool tag = false);

  void fail_file(const std::string& repo, const std::string& path, int status);
  void truncate_file(const std::string& repo, const std::string& path, size_t bytes_sent);
  void set_listed_size(const std::string& repo, const std::string& path, std::optional<int64_t> size);
  void set_listed_sha256(const std::string& repo, const std::string& path, std::optional<std::string> sha256);
  void hide_file(const std::string& repo, const std::string& path);
  void fail_listing(const std::string& repo, int status);
  // The listing answers this text as it is (with a Content-Encoding header
  // when `content_encoding` is not empty), whatever the client accepts.
  void set_listing_body(const std::string& repo, std::string body, std::string content_encoding = "");
  // Downloads of the file send these bytes instead (the listing keeps the
  // record of the added bytes), with a Content-Encoding header when given.
  void set_served_bytes(const std::string& repo, const std::string& path, std::string bytes,
                        std::string content_encoding = "");
  // Downloads of the file send `piece_bytes` at a time and pause `pause` after
  // each piece (a closing hub stops at once).
  void pace_file(const std::string& repo, const std::string& path, size_t piece_bytes,
                 std::chrono::milliseconds pause);
  // Downloads of the file send their first `bytes_first` bytes and then wait
  // until release_file (or the hub closes), so a test can act while a
  // download is surely under way. wait_held: true once `count` downloads have
  // reached that point, false when `give_up_after` passed first.
  void hold_file(const std::string& repo, const std::string& path, size_t bytes_first);
  bool wait_held(const std::string& repo, const std::string& path, int count,
                 std::chrono::milliseconds give_up_after);
  void release_file(const std::string& repo, const std::string& path);

  // Writes need the session cookie of this token (401 otherwise).
  void require_token(const std::string& token);
  // The repository's commit number `commit_index` (0-based, counting every
  // commit asked for) answers `status` and changes nothing.
  void fail_commit(const std::string& repo, int commit_index, int status);
  int commit_count(const std::string& repo) const;
  // Path -> bytes of the repository's files; empty when it does not exist.
  std::map<std::string, std::string> files(const std::string& repo) const;
  bool has_repo(const std::string& repo) const;

  std::vector<Request> requests() const;
  // Number of file downloads served for that path (any outcome).
  int download_count(const std::string& repo, const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sonara::testing

/*
 * Runs an HTTP server on the loopback address that answers model hub requests from repositories
 * held in memory, and fails, cuts, slows or stalls answers where a test asks for it. The
 * constructor registers the routes and starts the server thread; after that the test's calls and
 * the handlers meet in one Impl, guarded by its mutex. A download copies its settings under the
 * lock and sends its bytes after letting go, so a long transfer does not block other requests. The
 * destructor must wake held downloads before it stops the server and joins the thread.
 */
#include "support/testhub.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "common/sha256.h"

namespace sonara::testing {

namespace {

using Json = nlohmann::ordered_json;

// The part after the last slash: "a/b.bin" gives "b.bin", and a path without a slash is returned
// whole.
std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Each character shifts 6 bits into val, and bits says how far a full byte lies above the low end;
// it starts at -8 because 8 bits are needed first. For "TWE=", T leaves bits at -2, W brings it to
// 4 and emits 'M', E brings it from -4 to 2 and emits 'a', and '=' ends the loop. Any character
// outside the alphabet, a line break included, ends decoding there.
std::string base64_decode(const std::string& in) {
  std::string out;
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+') d = 62;
    else if (c == '/') d = 63;
    else break;
    val = (val << 6) | d;
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// Wraps the payload of a successful answer; send_error builds the failing counterpart, which has
// no Data.
Json envelope(Json data) {
  Json d = Json::object();
  d["Code"] = 200;
  d["Success"] = true;
  d["Message"] = "";
  d["Data"] = std::move(data);
  return d;
}

}  // namespace

// Returns the first match when a name is repeated. A missing parameter and an empty one both give
// an empty string.
std::string TestHub::Request::param(const std::string& name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

// State shared by the test's thread and the server's handlers. The mutex is not recursive:
// put_file, authorised and record_for expect it to be held, while record and set_listed lock it
// themselves. That is why handlers call record before they take the lock.
struct TestHub::Impl {
  // `bytes` is the stored content that files() reports; the other fields only change how a
  // download goes. A download checks hidden first, then fail_status, then hold_at, then pacing,
  // then truncation.
  struct File {
    std::string bytes;
    int fail_status = 0;
    // Optional, because 0 is a real setting: the headers go out but none of the body.
    std::optional<size_t> truncate_at;
    size_t pace_bytes = 0;  // 0: all at once
    std::chrono::milliseconds pace_pause{0};
    bool hidden = false;
    int downloads = 0;
    std::optional<std::string> served;  // sent in place of `bytes`
    std::string served_encoding;
    std::optional<size_t> hold_at;  // downloads stop here until released
    bool released = false;
    int held = 0;  // downloads that reached hold_at
  };
  // Listing records and file contents are kept apart, so a test can make them disagree: a record
  // without a file, a file without a record, or a wrong size or hash.
  struct Repo {
    Json records = Json::array();
    std::map<std::string, File> files;
    std::vector<std::string> branches{"master"};
    std::vector<std::string> tags;
    int listing_status = 0;
    std::optional<std::string> listing_body;
    std::string listing_encoding;
    int commits = 0;                  // commits seen (answered or failed)
    std::map<int, int> commit_failures;  // commit number -> status it answers
  };

  httplib::Server server;
  std::thread thread;
  // Set in the constructor before the server thread starts and not changed later, so url() reads
  // it without the lock.
  int port = 0;
  mutable std::mutex mu;
  std::atomic<bool> closing{false};  // paced and held downloads stop when set
  std::condition_variable held_cv;   // with mu: a download reached its hold, or one was released
  std::map<std::string, Repo> repos;  // guarded by mu
  std::vector<Request> log;           // guarded by mu
  std::optional<std::string> token;   // guarded by mu; writes need this session cookie

  // Adds or replaces a file and its listing record; mu held.
  void put_file(Repo& r, const std::string& path, const std::string& bytes) {
    // Starts from a fresh File, which drops faults, holds and counters set earlier for this path.
    // Tests must therefore add a file first and set its faults afterwards; a commit that creates
    // the path resets them too.
    r.files[path] = File{};
    r.files[path].bytes = bytes;
    Json rec = Json::object();
    rec["Name"] = base_name(path);
    rec["Path"] = path;
    rec["Type"] = "blob";
    rec["Size"] = static_cast<int64_t>(bytes.size());
    rec["Sha256"] = sonara::sha256_hex(bytes);
    rec["Revision"] = "master";
    // A replaced file keeps its place in the listing. A folder record with the same path is not
    // matched, so the file is then appended beside it.
    if (Json* existing = record_for(r, path)) {
      *existing = rec;
    } else {
      r.records.push_back(rec);
    }
  }

  // mu held.
  bool authorised(const httplib::Request& req) const {
    // Without a token, writes need no login. The Cookie header can carry several cookies, so the
    // session cookie is searched for within it.
    if (!token) return true;
    return req.get_header_value("Cookie").find("m_session_id=" + *token) != std::string::npos;
  }

  // Records from add_record may lack Path or Type; value() then reads them as empty. The pointer
  // leads into the records array, so use it before anything is added or removed there.
  Json* record_for(Repo& repo, const std::string& path) {
    for (auto& r : repo.records) {
      if (r.value("Path", "") == path && r.value("Type", "") != "tree") return &r;
    }
    return nullptr;
  }

  // Sets one member of a file's listing record, or removes it (nullopt).
  void set_listed(const std::string& repo, const std::string& path, const char* key, std::optional<Json> value) {
    // Naming an unknown repository creates it empty; a path without a record changes nothing else.
    std::lock_guard<std::mutex> lock(mu);
    Json* rec = record_for(repos[repo], path);
    if (!rec) return;
    if (value) {
      (*rec)[key] = std::move(*value);
    } else {
      rec->erase(key);
    }
  }

  // Handlers call this first, so refused requests are logged too, while a request that matches no
  // route is not. Repeated query parameters are all kept, but of a repeated header only the last
  // value stays.
  void record(const httplib::Request& req) {
    Request r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.params.emplace_back(k, v);
    for (const auto& [k, v] : req.headers) r.headers[k] = v;
    std::lock_guard<std::mutex> lock(mu);
    log.push_back(std::move(r));
  }

  static void send_json(httplib::Response& res, const Json& body, int status = 200) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  // The same number serves as the HTTP status and as Code in the body.
  static void send_error(httplib::Response& res, int status, const std::string& message) {
    Json d = Json::object();
    d["Code"] = status;
    d["Success"] = false;
    d["Message"] = message;
    send_json(res, d, status);
  }
};

// Handlers hold a raw pointer to Impl, which stays valid because the destructor joins the server
// thread before Impl goes. The groups in the patterns cannot match a slash, so the shorter routes
// do not catch requests meant for the longer ones. Throws when no port can be bound.
TestHub::TestHub() : impl_(std::make_unique<Impl>()) {
  Impl* im = impl_.get();
  auto& s = im->server;

  s.Get(R"(/api/v1/models/([^/]+)/([^/]+)/revisions)", [im](const httplib::Request& req, httplib::Response& res) {
    im->record(req);
    std::lock_guard<std::mutex> lock(im->mu);
    // The two captured path parts joined by a slash form the key of `repos`, as in the other model
    // routes.
    auto it = im->repos.find(req.matches[1].str() + "/" + req.matches[2].str());
    if (it == im->repos.end()) return Impl::send_error(res, 404, "model not found");
    Json branches = Json::array();
    // nlohmann reads a braced list of pairs that start with a string as an object, so this appends
    // {"Revision": "master"}, not an array.
    for (const auto& b : it->second.branches) branches.push_back(Json{{"Revision", b}});
    Json tags = Json::array();
    for (const auto& t : it->second.tags) tags.push_back(Json{{"Revision", t}, {"CreatedAt", 0}});
    Json data = Json::object();
    data["RevisionMap"] = Json{{"Branches", branches}, {"Tags", tags}};
    Impl::send_json(res, envelope(data));
  });

  s.Get(R"(/api/v1/models/([^/]+)/([^/]+)/repo/files)", [im](const httplib::Request& req, httplib::Response& res) {
    im->record(req);
    std::lock_guard<std::mutex> lock(im->mu);
    auto it = im->repos.find(req.matches[1].str() + "/" + req.matches[2].str());
    if (it == im->repos.end()) return Impl::send_error(res, 404, "model not found");
    // A failure status wins over a replaced body when both are set.
    if (it->second.listing_status) return Impl::send_error(res, it->second.listing_status, "listing failed");
    // The replacement goes out as it is, without the envelope. The encoding is only announced,
    // never applied, so a test that wants a valid gzip answer must pass bytes that are already
    // compressed.
    if (it->second.listing_body) {
      if (!it->second.listing_encoding.empty()) res.set_header("Content-Encoding", it->second.listing_encoding);
      res.set_content(*it->second.listing_body, "application/octet-stream");
      return;
    }
    Json data = Json::object();
    data["Files"] = it->second.records;
    Impl::send_json(res, envelope(data));
  });

  // Takes a snapshot of the file's settings under the lock, then answers in one of four ways:
  // held, paced, cut short or whole. A hold ignores pacing and truncation; pacing respects
  // truncation.
  s.Get(R"(/api/v1/models/([^/]+)/([^/]+)/repo)", [im](const httplib::Request& req, httplib::Response& res) {
    im->record(req);
    std::string bytes;
    std::optional<size_t> truncate_at;
    size_t pace_bytes = 0;
    std::chrono::milliseconds pace_pause{0};
    std::optional<size_t> hold_at;
    {
      std::lock_guard<std::mutex> lock(im->mu);
      auto it = im->repos.find(req.matches[1].str() + "/" + req.matches[2].str());
      if (it == im->repos.end()) return Impl::send_error(res, 404, "model not found");
      auto f = it->second.files.find(req.get_param_value("FilePath"));
      if (f == it->second.files.end()) return Impl::send_error(res, 404, "file not found");
      // Counted before the checks below, so hidden and failing downloads count as well and a test
      // can see how often a client retried.
      f->second.downloads++;
      if (f->second.hidden) return Impl::send_error(res, 404, "file not found");
      if (f->second.fail_status) return Impl::send_error(res, f->second.fail_status, "server error");
      // Later limits such as truncate_at and hold_at apply to the replacement when there is one.
      bytes = f->second.served ? *f->second.served : f->second.bytes;
      truncate_at = f->second.truncate_at;
      pace_bytes = f->second.pace_bytes;
      pace_pause = f->second.pace_pause;
      hold_at = f->second.hold_at;
      if (!f->second.served_encoding.empty()) res.set_header("Content-Encoding", f->second.served_encoding);
    }
    if (hold_at) {
      // The provider runs after this handler has returned, so the data must be owned by the
      // lambda. Sharing it keeps copies of the lambda cheap, and sharing `counted` lets them all
      // see the same flag.
      auto data = std::make_shared<std::string>(std::move(bytes));
      auto counted = std::make_shared<bool>(false);
      const size_t hold = std::min(*hold_at, data->size());
      const std::string repo = req.matches[1].str() + "/" + req.matches[2].str();
      const std::string path = req.get_param_value("FilePath");
      res.set_content_provider(
          data->size(), "application/octet-stream",
          [im, data, counted, hold, repo, path](size_t offset, size_t, httplib::DataSink& sink) {
            // With a hold at 1000 in a file of 5000 bytes, the first call sends 1000, the next
            // arrives with offset 1000 and waits below, and after release the other 4000 follow.
            if (offset < hold) return sink.write(data->data() + offset, hold - offset);
            {
              std::unique_lock<std::mutex> lock(im->mu);
              // Looks the file up again at each check, since the wait gives up the lock and a
              // commit may delete the file meanwhile. A file that is gone counts as released, so
              // its download need not wait for a release.
              auto released = [&] {
                const auto r = im->repos.find(repo);
                if (r == im->repos.end()) return true;
                const auto f = r->second.files.find(path);
                return f == r->second.files.end() || f->second.released;
              };
              if (!*counted) {
                *counted = true;
                // Raises held once per download and wakes wait_held. Other held downloads wake
                // too, but find their condition unchanged and sleep on.
                if (auto r = im->repos.find(repo); r != im->repos.end()) {
                  if (auto f = r->second.files.find(path); f != r->second.files.end()) f->second.held++;
                }
                im->held_cv.notify_all();
              }
              im->held_cv.wait(lock, [&] { return im->closing.load() || released(); });
              // Returning false breaks off the response, so the client gets fewer bytes than
              // announced.
              if (im->closing.load()) return false;
            }
            // Written after the lock is released, so a slow client cannot stall the hub.
            return sink.write(data->data() + offset, data->size() - offset);
          });
      return;
    }
    if (pace_bytes > 0) {
      auto data = std::make_shared<std::string>(std::move(bytes));
      // The full size is still announced below; only the sending stops at cut. With pieces of 1000
      // and a cut at 2500, the calls send 1000, 1000 and 500, and the next one fails.
      const size_t cut = std::min(truncate_at.value_or(data->size()), data->size());
      res.set_content_provider(
          data->size(), "application/octet-stream",
          [im, data, cut, pace_bytes, pace_pause](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset >= cut || im->closing.load()) return false;
            const size_t n = std::min(pace_bytes, cut - offset);
            if (!sink.write(data->data() + offset, n)) return false;
            // Pause in short steps so a closing hub does not wait for the whole pause.
            const auto until = std::chrono::steady_clock::now() + pace_pause;
            while (!im->closing.load() && std::chrono::steady_clock::now() < until) {
              std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                  std::chrono::milliseconds(5), until - std::chrono::steady_clock::now()));
            }
            return true;
          });
      return;
    }
    if (truncate_at) {
      auto data = std::make_shared<std::string>(std::move(bytes));
      const size_t cut = std::min(*truncate_at, data->size());
      res.set_content_provider(data->size(), "application/octet-stream",
                               [data, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first call sends everything up to the cut and the second,
                                 // at offset == cut, fails. A cut at or past the end leaves the
                                 // file whole.
                                 if (offset < cut) {
                                   sink.write(data->data() + offset, cut - offset);
                                   return true;
                                 }
                                 return false;  // closes the connection short of the announced length
                               });
      return;
    }
    res.set_content(bytes, "application/octet-stream");
  });

  s.Get(R"(/api/v1/models/([^/]+)/([^/]+))", [im](const httplib::Request& req, httplib::Response& res) {
    im->record(req);
    std::lock_guard<std::mutex> lock(im->mu);
    const std::string id = req.matches[1].str() + "/" + req.matches[2].str();
    if (!im->repos.count(id)) return Impl::send_error(res, 404, "model not found");
    Impl::send_json(res, envelope(Json{{"Path", req.matches[1].str()}, {"Name", req.matches[2].str()}}));
  });

  s.Post("/api/v1/models", [im](const httplib::Request& req, httplib::Response& res) {
    im->record(req);
    std::lock_guard<std::mutex> lock(im->mu);
    if (!im->authorised(req)) return Impl::send_error(res, 401, "login required");
    // With exceptions turned off, broken JSON gives a discarded value that is not an object, so it
    // is answered with 400 below.
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("Path") || !body.contains("Name"))
      return Impl::send_error(res, 400, "bad request");
    const std::string id = body["Path"].get<std::string>() + "/" + body["Name"].get<std::string>();
    if (im->repos.count(id)) return Impl::send_error(res, 409, "model exists");
    // Naming the key is enough to create the repository, empty and with the branch master.
    im->repos[id];
    Impl::send_json(res, envelope(Json{{"Path", body["Path"]}, {"Name", body["Name"]}}));
  });

  s.Post(R"(/api/v1/repos/models/([^/]+)/([^/]+)/commit/([^/]+))",
         [im](const httplib::Request& req, httplib::Response& res) {
           im->record(req);
           std::lock_guard<std::mutex> lock(im->mu);
           if (!im->authorised(req)) return Impl::send_error(res, 401, "login required");
           auto it = im->repos.find(req.matches[1].str() + "/" + req.matches[2].str());
           if (it == im->repos.end()) return Impl::send_error(res, 404, "model not found");
           Impl::Repo& repo = it->second;
           // Numbers start at 0 and are used up by failed commits too. With fail_commit(repo, 1,
           // 500) the second commit gets 500, and its retry is number 2 and goes through. Requests
           // refused for login or an unknown repository take no number.
           const int n = repo.commits++;
           if (auto f = repo.commit_failures.find(n); f != repo.commit_failures.end())
             return Impl::send_error(res, f->second, "commit failed");
           // The branch must exist, and a tag does not count as one. Files are not kept per
           // branch, though: a commit to any of them changes the same set.
           const auto& branches = repo.branches;
           if (std::find(branches.begin(), branches.end(), req.matches[3].str()) == branches.end())
             return Impl::send_error(res, 404, "revision not found");
           Json body = Json::parse(req.body, nullptr, false);
           if (!body.is_object() || !body.contains("actions") || !body["actions"].is_array())
             return Impl::send_error(res, 400, "bad request");
           // All actions or none: check first, then apply.
           for (const auto& a : body["actions"]) {
             if (!a.is_object() || !a.contains("path") || !a["path"].is_string()) return Impl::send_error(res, 400, "bad action");
             if (a.value("action", "") == "create" && !a.contains("content")) return Impl::send_error(res, 400, "bad action");
           }
           Json deleted = Json::array();
           for (const auto& a : body["actions"]) {
             const std::string path = a["path"].get<std::string>();
             if (a.value("action", "") == "create") {
               std::string bytes;
               // A reference into the parsed body, which avoids copying a large upload before it
               // is decoded.
               const std::string& text = a["content"].get_ref<const std::string&>();
               bytes = base64_decode(text);
               im->put_file(repo, path, bytes);
             } else if (a.value("action", "") == "delete") {
               // Only files that existed are reported as deleted, but listing records for the path
               // go either way, including duplicates from add_record. Folder records stay.
               if (repo.files.erase(path)) deleted.push_back(path);
               auto& recs = repo.records;
               for (auto r = recs.begin(); r != recs.end();) {
                 if ((*r).value("Path", "") == path && (*r).value("Type", "") != "tree") {
                   // Erasing invalidates the iterator, so the loop goes on from the one returned.
                   r = recs.erase(r);
                 } else {
                   ++r;
                 }
               }
             }
           }
           Impl::send_json(res, envelope(Json{{"deleted_files", deleted}}));
         });

  // The system picks a free port, so several hubs can run side by side.
  im->port = s.bind_to_any_port("127.0.0.1");
  if (im->port <= 0) throw std::runtime_error("test hub: cannot bind 127.0.0.1");
  im->thread = std::thread([im] { im->server.listen_after_bind(); });
  // stop() before the accept loop runs would be lost, so wait until it runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!im->server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// closing is atomic, yet it is set under the lock: a held download that has just tested its
// condition and is about to sleep would otherwise miss the wake-up and keep the server from
// finishing.
TestHub::~TestHub() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->closing = true;
  }
  impl_->held_cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string TestHub::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Creates the repository on first use. Adding the same path again replaces the content and brings
// the listed size and hash back in line with it.
void TestHub::add_file(const std::string& repo, const std::string& path, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->put_file(impl_->repos[repo], path, bytes);
}

// Guards only the two POST routes, creating a model and committing; reads stay open.
void TestHub::require_token(const std::string& token) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->token = token;
}

// commit_index counts from 0 over the repository's whole life, so an index that has already passed
// has no effect.
void TestHub::fail_commit(const std::string& repo, int commit_index, int status) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->repos[repo].commit_failures[commit_index] = status;
}

int TestHub::commit_count(const std::string& repo) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->repos.find(repo);
  return it == impl_->repos.end() ? 0 : it->second.commits;
}

// Reports stored content, not replacements from set_served_bytes. A path known only from a fault
// setter appears with empty content.
std::map<std::string, std::string> TestHub::files(const std::string& repo) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::map<std::string, std::string> out;
  auto it = impl_->repos.find(repo);
  if (it != impl_->repos.end())
    for (const auto& [path, f] : it->second.files) out[path] = f.bytes;
  return out;
}

bool TestHub::has_repo(const std::string& repo) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->repos.count(repo) > 0;
}

// Adds a folder to the listing only; downloading its path gives 404.
void TestHub::add_tree(const std::string& repo, const std::string& path) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Json rec = Json::object();
  rec["Name"] = base_name(path);
  rec["Path"] = path;
  rec["Type"] = "tree";
  rec["Size"] = 0;
  impl_->repos[repo].records.push_back(rec);
}

// The record is listed exactly as given and no file is stored for it. `front` puts it ahead of the
// existing records, for tests where listing order matters.
void TestHub::add_record(const std::string& repo, const nlohmann::ordered_json& record, bool front) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& records = impl_->repos[repo].records;
  if (front) {
    records.insert(records.begin(), record);
  } else {
    records.push_back(record);
  }
}

// A new branch also becomes a valid commit target; a tag only shows up among the revisions.
void TestHub::add_revision(const std::string& repo, const std::string& name, bool tag) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& r = impl_->repos[repo];
  (tag ? r.tags : r.branches).push_back(name);
}

// Status 0 makes downloads work again. A path not yet added gets an empty file that the listing
// does not show.
void TestHub::fail_file(const std::string& repo, const std::string& path, int status) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->repos[repo].files[path].fail_status = status;
}

// The pause follows each piece, the last one included: 10000 bytes in pieces of 1000 with a 5 ms
// pause take at least 50 ms. A piece size of 0 turns pacing off.
void TestHub::pace_file(const std::string& repo, const std::string& path, size_t piece_bytes,
                        std::chrono::milliseconds pause) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& f = impl_->repos[repo].files[path];
  f.pace_bytes = piece_bytes;
  f.pace_pause = pause;
}

// Call this before the download starts, since the handler reads hold_at once at the beginning.
// Clearing released and held arms the hold afresh, and counting restarts at 0.
void TestHub::hold_file(const std::string& repo, const std::string& path, size_t bytes_first) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& f = impl_->repos[repo].files[path];
  f.hold_at = bytes_first;
  f.released = false;
  f.held = 0;
}

// Returns false when the time runs out first. held is not lowered by a release, so count means
// downloads that have reached the hold since it was set, not those waiting now.
bool TestHub::wait_held(const std::string& repo, const std::string& path, int count,
                        std::chrono::milliseconds give_up_after) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->held_cv.wait_for(lock, give_up_after, [&] {
    const auto r = impl_->repos.find(repo);
    if (r == impl_->repos.end()) return false;
    const auto f = r->second.files.find(path);
    return f != r->second.files.end() && f->second.held >= count;
  });
}

// The release lasts: later downloads also pass the hold point without waiting, until hold_file
// arms it again.
void TestHub::release_file(const std::string& repo, const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->repos[repo].files[path].released = true;
  }
  impl_->held_cv.notify_all();
}

void TestHub::truncate_file(const std::string& repo, const std::string& path, size_t bytes_sent) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->repos[repo].files[path].truncate_at = bytes_sent;
}

// Changes only what the listing claims, not the bytes sent; nullopt removes the Size member
// altogether.
void TestHub::set_listed_size(const std::string& repo, const std::string& path, std::optional<int64_t> size) {
  impl_->set_listed(repo, path, "Size", size ? std::optional<Json>(*size) : std::nullopt);
}

void TestHub::set_listed_sha256(const std::string& repo, const std::string& path, std::optional<std::string> sha256) {
  impl_->set_listed(repo, path, "Sha256", sha256 ? std::optional<Json>(*sha256) : std::nullopt);
}

// The file stays in the listing and in files(), but downloads get 404.
void TestHub::hide_file(const std::string& repo, const std::string& path) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->repos[repo].files[path].hidden = true;
}

void TestHub::fail_listing(const std::string& repo, int status) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->repos[repo].listing_status = status;
}

void TestHub::set_listing_body(const std::string& repo, std::string body, std::string content_encoding) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->repos[repo].listing_body = std::move(body);
  impl_->repos[repo].listing_encoding = std::move(content_encoding);
}

// The listed size and hash still describe the stored content, so a client that checks them sees a
// mismatch unless the decoded bytes are the same.
void TestHub::set_served_bytes(const std::string& repo, const std::string& path, std::string bytes,
                               std::string content_encoding) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& f = impl_->repos[repo].files[path];
  f.served = std::move(bytes);
  f.served_encoding = std::move(content_encoding);
}

// Returns a copy, so a test can go through it while the server keeps logging.
std::vector<TestHub::Request> TestHub::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log;
}

// Starts again from 0 when the file is added anew.
int TestHub::download_count(const std::string& repo, const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->repos.find(repo);
  if (it == impl_->repos.end()) return 0;
  auto f = it->second.files.find(path);
  return f == it->second.files.end() ? 0 : f->second.downloads;
}

}  // namespace sonara::testing

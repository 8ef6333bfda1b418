// Hub API replies: the input is served as every reply of a hub (revisions,
// the file listing) and a whole snapshot is fetched from it into a scratch
// folder. Every refusal is one of our error kinds; nothing is ever written
// outside the snapshot folder.
#include <cstdint>
#include <memory>

#include "common/errors.h"
#include "common/httpclient.h"
#include "fuzz_support.h"
#include "voxmill/models/hubclient.h"

namespace fs = std::filesystem;

namespace {

// Answers every API call with the input and every file with one byte.
class ScriptedHub : public sonara::HttpClient {
 public:
  std::string reply;
  sonara::HttpResponse send(const sonara::HttpRequest& request) override {
    if (request.max_body_bytes > 0 && static_cast<int64_t>(reply.size()) > request.max_body_bytes) {
      throw sonara::HttpError(sonara::HttpErrorKind::kOther, "network error: response body too large");
    }
    sonara::HttpResponse r;
    r.status = 200;
    r.body = reply;
    return r;
  }
  sonara::HttpResponse download(const sonara::HttpRequest&, const fs::path& dest,
                                const sonara::HttpProgress& progress) override {
    std::ofstream(dest, std::ios::binary) << "x";
    if (progress) progress(1, 1);
    sonara::HttpResponse r;
    r.status = 200;
    return r;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& root = sonara::fuzz::scratch_dir();
  auto hub = std::make_shared<ScriptedHub>();
  hub->reply.assign(reinterpret_cast<const char*>(data), size);
  voxmill::HubApi api(std::string("http://hub.invalid"), hub);
  try {
    api.get_valid_revision("team/repo", std::nullopt, std::nullopt);
    api.get_model_files("team/repo", std::string("master"), true, std::nullopt);
  } catch (const sonara::Error&) {
  }
  try {
    voxmill::snapshot_download("team/repo", root / "snap", {}, &api);
  } catch (const sonara::Error&) {
  }
  sonara::fuzz::only_these_in(root, "snap");
  std::error_code ec;
  fs::remove_all(root / "snap", ec);
  return 0;
}

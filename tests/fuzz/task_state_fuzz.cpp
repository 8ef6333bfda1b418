// A task's session.json as found on disk: recovering a killed run, loading,
// listing, describing and recording a re-transcription either work or fail
// with our error kinds; the listing never fails for one broken task, a
// recovered task is final, and an edit keeps every other key. The status a
// start reads without building the file is the whole reader's.
#include <cstdint>

#include "common/errors.h"
#include "fuzz_support.h"
#include "sonara_engine/jobbook.h"
#include "sonara_engine/jobbook_internal.h"
#include "sonara_engine/utils/log.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sonara::logger().set_level(sonara::LogLevel::kCritical);  // a broken task is warned about each time
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using sonara::fuzz::broken;
  const fs::path root = sonara::fuzz::scratch_dir() / "output";
  const std::string id = "20250314_0930_k3x9qa";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / id, ec);
  // The state up to a NUL byte; what follows is the transcript (the whole input
  // without one). Raw audio beside them, as a killed run leaves it.
  size_t state_size = 0;
  while (state_size < size && data[state_size] != 0) ++state_size;
  sonara::fuzz::write_bytes(root / id / "session.json", data, state_size);
  if (state_size < size) {
    sonara::fuzz::write_bytes(root / id / "script.txt", data + state_size + 1, size - state_size - 1);
  } else {
    sonara::fuzz::write_bytes(root / id / "script.txt", data, size);
  }
  sonara::fuzz::write_bytes(root / id / "audio_temp.pcm", data, size < 64 ? size : 64);
  {
    const fs::path state_path = root / id / "session.json";
    std::optional<sonara::Json> expected;
    bool read = false;
    try {
      const sonara::Json whole = sonara::read_json_file(state_path);
      read = true;
      if (whole.is_object() && whole.contains("status")) expected = whole["status"];
    } catch (const sonara::Error&) {
    }
    if (read) {
      if (sonara::read_state_status(state_path, false) != expected) broken("the streaming status differs");
      size_t statuses = 0;
      sonara::read_json_members(state_path, [&statuses](std::string_view key) {
        if (key == "status") ++statuses;
        return sonara::MemberUse::skip;
      });
      // A start stops at the first status; the program never repeats one.
      if (statuses <= 1 && sonara::read_state_status(state_path, true) != expected) {
        broken("the status a start reads differs");
      }
    }
  }
  sonara::TaskManager tasks(root);

  std::vector<std::string> recovered;
  try {
    recovered = tasks.recover_interrupted_tasks();
  } catch (const std::exception& e) {
    broken(std::string("recovery failed for one task: ") + e.what());
  }
  if (!recovered.empty()) {
    const sonara::Json state = tasks.load_task(id);
    if (state.value("status", "") != "interrupted" && state.value("status", "") != "error") {
      broken("a recovered task is not final");
    }
    if (state.value("status", "") == "interrupted" && fs::exists(root / id / "audio_temp.pcm", ec)) {
      broken("the raw audio stayed after a recovery that kept it elsewhere");
    }
    if (!state["realtime_results"].is_array() || state["result_count"] != state["realtime_results"].size()) {
      broken("a recovered task miscounts its results");
    }
    if (!tasks.recover_interrupted_tasks().empty()) broken("a task was recovered twice");
  }

  bool loads = false;
  try {
    sonara::Json state = tasks.load_task(id);
    if (!state.is_object()) broken("a loaded task is no record");
    loads = true;
  } catch (const sonara::Error& e) {
    if (e.kind() != sonara::ErrorKind::kJsonDecode && e.kind() != sonara::ErrorKind::kType) {
      broken(std::string("unexpected error kind: ") + e.what());
    }
  }

  std::vector<sonara::TaskSummary> list;
  try {
    list = tasks.list_tasks();
  } catch (const std::exception& e) {
    broken(std::string("one broken task broke the listing: ") + e.what());
  }
  if (list.size() != (loads ? 1u : 0u)) broken("the listing disagrees with the load");
  if (loads && list[0].size() != 7) broken("a summary without its seven keys");

  try {
    tasks.save_full_transcription(id, sonara::Json{{"srt_path", "a.srt"}});
  } catch (const std::exception& e) {
    broken(std::string("a broken state file failed the full transcription: ") + e.what());
  }

  if (loads) {
    const sonara::Json before = tasks.load_task(id);
    try {
      tasks.set_task_description(id, "描述");
    } catch (const std::exception& e) {
      broken(std::string("describing a loadable task failed: ") + e.what());
    }
    sonara::Json after = tasks.load_task(id);
    if (after["description"] != "描述") broken("the description was not set");
    after.erase("description");
    sonara::Json expected = before;
    expected.erase("description");
    if (after != expected) broken("describing changed another key");
  }
  return 0;
}

// A task folder's session.json as the task index reads it: a rebuild never
// fails for one broken task, a refresh either indexes the task or fails with
// our error kinds, and a row read back always gives a full list item.
#include <cstdint>

#include "common/errors.h"
#include "fuzz_support.h"
#include "sonara_gui/core/jobledger.h"
#include "sonara_gui/utils/log.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sonara::gui::logger().set_level(sonara::LogLevel::kCritical);  // a skipped task is warned about each time
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using sonara::fuzz::broken;
  const fs::path scratch = sonara::fuzz::scratch_dir();
  const fs::path root = scratch / "output";
  const std::string id = "20250314_0930_k3x9qa";
  std::error_code ec;
  fs::remove_all(root, ec);
  for (const char* side : {"tasks.db", "tasks.db-wal", "tasks.db-shm"}) fs::remove(scratch / side, ec);
  fs::create_directories(root / id, ec);
  sonara::fuzz::write_bytes(root / id / "session.json", data, size);

  sonara::gui::TaskIndexStore store({scratch / "tasks.db", root, nullptr});
  try {
    store.ensure_initialized();
  } catch (const std::exception& e) {
    broken(std::string("one broken task broke the rebuild: ") + e.what());
  }
  bool indexed = false;
  try {
    indexed = store.refresh_task_from_disk(id);
  } catch (const sonara::Error& e) {
    if (e.kind() != sonara::ErrorKind::kJsonDecode && e.kind() != sonara::ErrorKind::kType &&
        e.kind() != sonara::ErrorKind::kValue) {
      broken(std::string("unexpected error kind: ") + e.what());
    }
  }
  sonara::Json page = store.query_tasks("all", "", "", 1, 5);
  if (page["total"].get<long long>() != (indexed ? 1 : 0)) broken("the index disagrees with the refresh");
  for (const auto& item : page["items"]) {
    if (item.size() != 18) broken("a list item without its eighteen keys");
    if (item["taskId"].get<std::string>().empty()) broken("a row without its id");
  }
  return 0;
}

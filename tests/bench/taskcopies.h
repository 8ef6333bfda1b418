// Many saved tasks for the task-root benchmarks, made from one real task.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace sonara::bench {

struct TaskCopies {
  std::vector<std::string> ids;
  size_t state_bytes = 0;  // of all the state files written
};

// `count` copies of a task's state file and transcript under `root`, each in
// its own folder with its own id ("20250314_HHMM_NNNNNN") where the state
// file names `seed_id`.
inline TaskCopies copy_task(const std::string& state, const std::string& script, const std::string& seed_id,
                            const std::filesystem::path& root, int count) {
  TaskCopies made;
  for (int i = 0; i < count; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "20250314_%04d_%06d", i % 2400, i);
    std::string text = state;
    text.replace(text.find(seed_id), seed_id.size(), id);
    sonara::testing::write_file(root / id / "session.json", text);
    sonara::testing::write_file(root / id / "script.txt", script);
    std::filesystem::create_directories(root / id / "segments");
    made.state_bytes += text.size();
    made.ids.emplace_back(id);
  }
  return made;
}

}  // namespace sonara::bench

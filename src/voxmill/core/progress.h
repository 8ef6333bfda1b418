// Install progress as the model store reports it.
//
// A callback receives (status word, payload): for "downloading" the payload is
// the pair (current bytes, target bytes); for every other word a JSON object.
//
//   voxmill::ProgressCallback cb = [](const std::string& status, const voxmill::ProgressPayload& p) {
//     if (auto* pair = voxmill::progress_pair(p)) show(pair->first, pair->second);
//   };
//
// Words sent by the store: "resolving", "downloading_started", "downloading",
// "downloading_detail", "finished", and "waiting" {"model_id",
// "distribution_id"} once, before an install waits for another install of the
// same distribution (callers may add "error" of their own).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "common/jsonio.h"

namespace voxmill {

using sonara::Json;

using ProgressPair = std::pair<int64_t, int64_t>;  // (current bytes, target bytes)
using ProgressPayload = std::variant<ProgressPair, Json>;
// Called on the installing thread, or on a download thread for forwarded
// download reports (one at a time). An exception thrown here aborts the install.
using ProgressCallback = std::function<void(const std::string& status, const ProgressPayload& payload)>;

// The pair of a "downloading" payload, or null.
const ProgressPair* progress_pair(const ProgressPayload& payload);
// The map of any other payload, or null.
const Json* progress_map(const ProgressPayload& payload);

}  // namespace voxmill

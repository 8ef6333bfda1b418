// Internals of the task records that tests reach.
#pragma once

#include <filesystem>
#include <optional>

#include "common/jsonio.h"

namespace sonara {

// The top-level "status" member of a state file, read as read_json_file
// reads with `limits` (same errors) but without building the document: none
// when the file has no such member or its top level is no object. With
// `first_only` the read ends at the first "status" member (and at a top level
// that is no object), so nothing after it is read or checked; without it the
// whole file is read and checked, and a repeated member gives its last value.
std::optional<Json> read_state_status(const std::filesystem::path& state_path, bool first_only,
                                      const JsonLimits& limits = {});

}  // namespace sonara

/*
 * Asks the payload variant for one alternative; a mismatch yields null, not an exception.
 */
#include "voxmill/core/progress.h"

namespace voxmill {

const ProgressPair* progress_pair(const ProgressPayload& payload) { return std::get_if<ProgressPair>(&payload); }

const Json* progress_map(const ProgressPayload& payload) { return std::get_if<Json>(&payload); }

}  // namespace voxmill

// The user model catalog: the per-user copy of the shipped
// `model_catalog.json`, refreshed from the shipped one, read whole, and
// listed as the downloadable distributions with their install state. Part of
// model management (weightkit.h is its face).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/jsonio.h"

namespace sonara::weightkit {

struct ModelContext;

// Copies the source (given, "~" expanded; else the context's shipped catalog)
// over the per-user copy with its times and permission bits; returns the copy's
// path. A missing source: FileNotFoundError; a source that is not a catalog
// the program could read at its next start (not JSON within the catalog's
// limits, no object at the top): ValueError. Either way nothing is copied.
std::string refresh_model_catalog(ModelContext& ctx, const std::optional<std::string>& source_path);
// Largest catalog file that is read (the shipped one weighs kilobytes).
inline constexpr std::size_t MAX_MODEL_CATALOG_BYTES = 4 * 1024 * 1024;

// The per-user copy, refreshed first when missing (unless told not to:
// FileNotFoundError). A copy that is not JSON within the reader's limits or
// whose top level is not an object is moved aside
// ("model_catalog.json.broken-<time>") with a warning and replaced by the
// shipped catalog, which is read instead; a fault in that one is thrown
// (JsonDecodeError, TypeError).
Json load_model_catalog(ModelContext& ctx, bool refresh_if_missing = true);
std::vector<Json> list_downloadable_models(ModelContext& ctx, const std::optional<std::string>& kind,
                                           const std::optional<std::string>& models_root);
// The catalog record of one distribution: the given one, the only one of the
// given engine, else the model's default (or first). ValueError when none fits.
Json _find_catalog_distribution(ModelContext& ctx, const std::string& model_id,
                                const std::optional<std::string>& distribution = std::nullopt,
                                const std::optional<std::string>& engine = std::nullopt);

}  // namespace sonara::weightkit

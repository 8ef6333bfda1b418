// The user model catalog's pieces that need no model-management context: the
// file copy, the guarded read, and the readings of a catalog document. For
// catalogcopy.cpp, its tests and the fuzz target.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/jsonio.h"

namespace sonara::weightkit {

// Copies `source` over `target` (a temporary file renamed over it) with its
// times and permission bits. A missing source: FileNotFoundError.
void _copy_catalog_file(const std::filesystem::path& source, const std::filesystem::path& target);

// The refresh: `source` read as a catalog first, with the same reader and
// limits as _read_catalog_file (only a regular file), and only then copied
// over `target` as _copy_catalog_file does. A missing source:
// FileNotFoundError; one that is no catalog: ValueError naming it (the
// reader's text goes to the log); `target` is then left as it was.
void _refresh_catalog_file(const std::filesystem::path& source, const std::filesystem::path& target);

// One catalog file through the project's JSON reader within the catalog's
// limits (MAX_MODEL_CATALOG_BYTES, the reader's nesting limit). Not JSON:
// JsonDecodeError; a top level that is not an object: TypeError.
Json _read_catalog_file(const std::filesystem::path& path);

// The per-user copy `user_copy`: copied from `shipped` first when missing
// (unless told not to: FileNotFoundError); a copy that cannot be read is moved
// aside (named from the UTC timestamp `now`) with a warning, and the shipped
// catalog copied over it and read instead.
Json _load_user_catalog(const std::filesystem::path& user_copy, const std::filesystem::path& shipped,
                        const std::string& now, bool refresh_if_missing = true);

// The downloadable distributions of a catalog document (optionally of one
// kind), one row each with the catalog's fields, up to "runtime". A field the
// listing needs that is absent: KeyError; a list or entry of the wrong kind:
// TypeError.
std::vector<Json> _catalog_rows(const Json& doc, const std::optional<std::string>& kind);

// The catalog record of one distribution in a catalog document: the given
// one, the only one of the given engine, else the model's default (or
// first). ValueError when none fits, TypeError for lists of the wrong kind.
Json _pick_catalog_distribution(const Json& doc, const std::string& model_id,
                                const std::optional<std::string>& distribution,
                                const std::optional<std::string>& engine);

}  // namespace sonara::weightkit

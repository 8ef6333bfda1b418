// JSON values and files with the key order kept.
//
// Records the system stores are ordered JSON: key order is part of the file
// formats, and the integer/float distinction survives a read and a write.
// Files are UTF-8, indent 2, non-ASCII written as is.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace sonara {

using Json = nlohmann::ordered_json;

// missing (null), false, 0, 0.0, "", [] and {} are empty.
bool is_empty(const Json& value);

// Indent 2, non-ASCII as is; invalid UTF-8 in strings is replaced, never thrown.
std::string dump_json(const Json& value, int indent = 2);

// Parses text; throws JsonDecodeError with the parser's reason.
Json parse_json(const std::string& text);

// Reads a whole file. Throws FileNotFoundError when it does not exist,
// FileSystemError when it cannot be read, JsonDecodeError when it is not JSON.
Json read_json_file(const std::filesystem::path& path);

// Reads a whole file as bytes; throws FileNotFoundError / FileSystemError.
std::string read_text_file(const std::filesystem::path& path);

// Writes text to a temporary file in the target's folder, flushes it to disk and
// renames it over the target, so a crash never leaves a half-written file.
// The folder must exist. Throws FileSystemError.
void write_text_atomic(const std::filesystem::path& path, const std::string& text);

struct AtomicWriteOptions {
  unsigned mode = 0644;  // permission bits of the new file, whatever the umask allows
  // Runs once the new content is on disk, before it replaces the target.
  std::function<void()> before_rename;
};
void write_text_atomic(const std::filesystem::path& path, const std::string& text,
                       const AtomicWriteOptions& options);

// dump_json(value) + write_text_atomic.
void write_json_atomic(const std::filesystem::path& path, const Json& value);

}  // namespace sonara

// JSON values and files with the key order kept.
//
// Records the system stores are ordered JSON: key order is part of the file
// formats, and the integer/float distinction survives a read and a write.
// Files are UTF-8, indent 2, non-ASCII written as is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/fileread.h"

namespace sonara {

using Json = nlohmann::ordered_json;

// missing (null), false, 0, 0.0, "", [] and {} are empty.
bool is_empty(const Json& value);

// The text form of every JSON file the system writes: keys in their order, an
// indent of `indent` spaces per level (negative: one line without spaces), ": "
// between key and value, {} and [] for empty containers, non-ASCII as is, floats
// in Python's repr form (shortest round-trip digits, "2.0", "1e-05", "1e+16";
// NaN and infinities as null), no final line feed. Invalid UTF-8 in strings is
// replaced, never thrown.
std::string dump_json(const Json& value, int indent = 2);

// Limits of every JSON document read from disk or the network. Real
// documents (manifests, state files, catalogs, hub listings, settings) nest a
// handful of levels and weigh kilobytes; the limits only stop hostile or
// corrupted input before it can exhaust the stack or memory.
inline constexpr int JSON_MAX_DEPTH = 64;                            // nested arrays and objects
inline constexpr size_t JSON_MAX_FILE_BYTES = size_t{64} << 20;      // a document on disk
inline constexpr size_t JSON_MAX_REPLY_BYTES = size_t{32} << 20;     // a reply of a remote service
// Values (scalars, arrays and objects, each member's value included) in one
// document. A value costs up to some 100 bytes once read, whatever its text:
// "{}" is 3 bytes in the text, so the byte limit alone let a 64 MiB file take
// gigabytes. The largest real document is the state file of a long task: a
// result holds about 8 values and each of its recognised segments 5 more, so
// 24 hours with a result every 2 seconds (43,200 results, 1 to 3 segments
// each) is about 1.1 million values; tokenizer vocabularies and hub listings
// hold a few hundred thousand. At this limit and 64 MiB, a document of the
// worst shape (2 million strings of 30 bytes) takes a process to about 300 MB
// (tests/bench/json_bench measures each reader).
inline constexpr size_t JSON_MAX_VALUES = 2'000'000;

struct JsonLimits {
  int max_depth = JSON_MAX_DEPTH;           // a deeper document is refused while parsing
  size_t max_bytes = JSON_MAX_FILE_BYTES;   // a longer text is refused before parsing
  size_t max_values = JSON_MAX_VALUES;      // a document with more values is refused while parsing
};

// A document beyond a reader's limits (longer than max_bytes, nested deeper
// than max_depth, more than max_values values): still a JsonDecodeError for
// every caller that branches on the kind, told apart by one that says why a
// reply could not be read.
class JsonLimitError : public JsonDecodeError {
 public:
  using JsonDecodeError::JsonDecodeError;
};

// The one JSON reader: every document from disk or the network goes through
// it. Throws JsonDecodeError for anything that is not a document within the
// limits: a syntax error, a number beyond double (1e999), invalid UTF-8, a
// nesting deeper than max_depth or more than max_values values (both refused
// while parsing), a text longer than max_bytes (these three as
// JsonLimitError). No other exception of the
// JSON library escapes. The message of a fault in the text says where it lies
// (line, column in characters, byte) and shows at most a short excerpt of the
// token, however long the token is.
Json parse_json(std::string_view text, const JsonLimits& limits = {});

// Reads a whole file through parse_json. Throws FileNotFoundError when it
// does not exist, FileSystemError when it cannot be read (NotRegularFileError
// when it is no regular file: see read_text_file), JsonDecodeError when it is
// not a JSON document within the limits (a file longer than max_bytes is
// refused before it is read, and one that grows past it while it is read
// once one byte past it was read: both as "JSON 文件过大").
Json read_json_file(const std::filesystem::path& path, const JsonLimits& limits = {});

// What a streaming read (read_json_members) does with one member of the
// top-level object.
enum class MemberUse {
  skip,           // read and checked (syntax, nesting, values counted), never built
  take,           // built into JsonMembers::members
  take_and_stop,  // built, and the read ends there: the rest of the file is not read
};

struct JsonMembers {
  bool is_object = false;         // the top level is an object
  Json members = Json::object();  // the members taken, each in its first place with its last value
  bool stopped = false;           // the read ended before the end of the file
};

// Reads the file `path` as read_json_file does, in blocks and without
// building the document: only the top-level members that `use` takes (by
// their key) are built. Every byte read is checked as read_json_file checks
// it, with the same limits, so a file it reads to its end is refused exactly
// when read_json_file refuses it, with the same error and message, and the
// members taken are those read_json_file's object holds. A read that stops
// (a take_and_stop member, or with `stop_unless_object` a top level that is
// no object) has seen only the text before that point: a fault after it goes
// unnoticed, and so does a later member of the same key.
JsonMembers read_json_members(const std::filesystem::path& path,
                              const std::function<MemberUse(std::string_view key)>& use,
                              const JsonLimits& limits = {}, bool stop_unless_object = false);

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

// A fresh name beside `target` for a file that is renamed over it once complete
// (".<name>.<pid>.<n>.tmp" in the same folder, "." when it has none).
std::filesystem::path temp_path_beside(const std::filesystem::path& target);

// Creates the temporary file of `target` (a fresh temp_path_beside name, set in
// `tmp`) with `flags` added to O_CREAT | O_EXCL | O_CLOEXEC and the permission
// bits `mode`, and takes an exclusive advisory lock on it that lasts until the
// descriptor is closed: the writer keeps it open until the file was renamed
// over its target or removed, so a temporary nobody holds locked was left by
// a writer that died. First removes the dead temporaries of `target` beside
// it (remove_dead_temporaries), so each rewrite of a file clears what killed
// writers of it left. Returns the descriptor, or -1 with errno set.
int open_temp_beside(const std::filesystem::path& target, std::filesystem::path& tmp, int flags, unsigned mode);

// Removes from `dir` the temporaries (temp_path_beside names) of the files
// named in `targets` that were left by writers that are gone: nobody holds the
// file locked. The lock alone decides (the process number in a name may since
// belong to another program, or to this one); a temporary of a live writer is
// never touched, and on a file system without locks nothing is removed.
// Returns the removed files and their bytes.
struct RemovedTemporaries {
  std::vector<std::filesystem::path> paths;
  uintmax_t bytes = 0;
};
RemovedTemporaries remove_dead_temporaries(const std::filesystem::path& dir,
                                           std::initializer_list<std::string_view> targets);

// Why a reader with `limits` would refuse `value` written as a text of
// `text_bytes` bytes (too long, too deep, too many values), or "" when it
// reads back. The check every JSON file gets before it is written.
std::string json_refusal(const Json& value, size_t text_bytes, const JsonLimits& limits = {});

// dump_json(value) followed by `tail` (such as "\n"), written with
// write_text_atomic once it is known to read back through the file's reader,
// whose limits are `limits`. A text that reader would refuse is never written:
// ValueError "JSON 文件超出读取上限，未写入: <path> (...)", the file stays as
// it was. FileSystemError as write_text_atomic.
void write_json_atomic(const std::filesystem::path& path, const Json& value, const JsonLimits& limits = {},
                       std::string_view tail = {});

}  // namespace sonara

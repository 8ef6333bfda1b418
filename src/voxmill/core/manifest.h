// Model manifests: one model of the catalog (`ModelManifest`) and its
// installable distributions (`DistributionManifest`).
//
//   auto m = voxmill::ModelManifest::from_path(dir / "voxmill_model.json");
//   const auto& d = m.get_distribution("pywhispercpp-ggml");
//   write_text(dir / "voxmill_model.json", m.to_json());
//
// Each record keeps the JSON object it was read from, so `to_json` gives the
// members back in their order, unknown members included; fields changed in
// code are written in place, new ones appended.
//
// Validation refuses every path member that could leave the distribution
// folder (absolute, "..") and every id that is not one path component.
// Value types; not thread-safe to mutate, safe to share read-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/jsonio.h"

namespace voxmill {

using sonara::Json;

struct DistributionSource {
  std::string provider;                    // "modelscope"
  std::string repo_id;                     // repository id on the hub ("owner/name")
  std::optional<std::string> revision;     // none: the hub's default revision
  std::optional<std::string> remote_path;  // file inside the repository (file/archive kinds)
  bool operator==(const DistributionSource&) const = default;
};

struct DistributionArtifact {
  std::string kind;                           // "file", "archive" or "snapshot"
  std::optional<std::string> archive_format;  // informative only; archives are zip
  std::optional<int64_t> size;                // bytes; none skips the size check
  std::optional<std::string> sha256;          // 64 lowercase hex; none/"" skips the check
  bool operator==(const DistributionArtifact&) const = default;
};

struct DistributionInstall {
  std::string target_relpath;  // where the payload goes, relative to the install dir ("" = the dir)
  bool extract = false;
  bool strip_top_level = false;
  bool operator==(const DistributionInstall&) const = default;
};

struct DistributionRuntime {
  std::string path_type;                  // "file" or "dir"
  std::string entry_relpath;              // runtime entry, relative to the install dir
  Json files = Json::object();            // role -> relative path, in manifest order
  std::vector<std::string> required_files;
  Json defaults = Json::object();         // engine runtime defaults
  bool operator==(const DistributionRuntime&) const = default;
};

struct DistributionSupports {
  std::vector<std::string> platforms;  // "linux", "macos", "windows"; empty = all
  std::vector<std::string> providers;  // "cpu", "cuda", ...; empty = all
  bool operator==(const DistributionSupports&) const = default;
};

struct DistributionLanguageSupport {
  std::vector<std::string> source_language_codes;
  bool supports_auto_detect = false;
  bool operator==(const DistributionLanguageSupport&) const = default;
};

struct DistributionManifest {
  std::string id;      // one path component; names the install folder
  std::string engine;  // "pywhispercpp", "faster-whisper", "sherpa-onnx", "silero", ...
  std::string loader;
  std::string format;
  bool downloadable = false;
  DistributionSource source;
  DistributionArtifact artifact;
  DistributionInstall install;
  DistributionRuntime runtime;
  DistributionSupports supports;
  DistributionLanguageSupport language_support;

  // Builds and validates; throws sonara::ValueError naming the member.
  static DistributionManifest from_dict(const Json& data);
  // The JSON object: the one read, with the fields written back in place.
  Json to_dict() const;

  // Equal when their JSON objects (to_dict) are equal.
  bool operator==(const DistributionManifest& other) const;

  Json raw_ = Json::object();  // the object read by from_dict (member order, unknown members)
};

struct ModelManifest {
  std::string model_id;  // one path component; names the model folder
  std::string kind;      // "asr", "vad"
  std::string family;    // "whisper", "sensevoice", "silero", ...
  std::optional<std::string> variant;
  std::string display_name;
  std::string description;
  std::vector<std::string> languages;
  std::vector<std::string> tasks;
  std::optional<std::string> default_distribution;
  std::vector<std::string> tags;
  std::vector<DistributionManifest> distributions;

  // Reads a manifest file: FileNotFoundError / FileSystemError / JsonDecodeError
  // from reading, ValueError from validation; the last two name the file.
  static ModelManifest from_path(const std::filesystem::path& path);
  // Builds and validates; throws sonara::ValueError naming the member.
  static ModelManifest from_dict(const Json& data);

  // The distribution with that id; sonara::KeyError
  // "模型 `{model_id}` 没有分发 `{id}`。" when the model lacks it.
  const DistributionManifest& get_distribution(const std::string& distribution_id) const;

  Json to_dict() const;
  // The text stored as "voxmill_model.json": indent 2, non-ASCII as is, no
  // trailing newline.
  std::string to_json() const;

  // Equal when their JSON objects (to_dict) are equal.
  bool operator==(const ModelManifest& other) const;

  Json raw_ = Json::object();  // the object read by from_dict (member order, unknown members)
};

// A relative path that stays inside its folder: not absolute, no ".."
// component, no NUL or backslash. With `allow_self`, "" and "." (the folder
// itself) pass too.
bool is_contained_relpath(const std::string& relpath, bool allow_self = false);

// The parts of a "/"-separated path, empty ones included: "a//b/" gives
// "a", "", "b", "".
std::vector<std::string> relpath_components(const std::string& path);

}  // namespace voxmill

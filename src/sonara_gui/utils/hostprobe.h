// Where the desktop interface keeps its own files, and which release channel
// the running build belongs to.
//
//   fs::path db = sonara::gui::get_runtime_file("tasks.db");
//   std::string channel = sonara::gui::get_release_channel();   // "dev", ...
//
// The runtime root is the per-user application-data directory in a packaged
// build, else the engine's base directory (the working directory when none is
// set): the same place the engine puts its task output, so both agree.
//
// Stateless; callable from any thread. The free functions are a facade over
// default_host_probe(); tests build a HostProbe with their own facts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/platform.h"

namespace sonara::gui {

inline constexpr const char* RELEASE_CHANNEL_DEV = "dev";
inline constexpr const char* RELEASE_CHANNEL_MACOS_DMG = "macos_dmg";
inline constexpr const char* RELEASE_CHANNEL_WINDOWS_EXE = "windows_exe";
inline constexpr const char* RELEASE_CHANNEL_WINDOWS_MSIX = "windows_msix";

// Results of the Windows package-identity query.
inline constexpr uint32_t _APPMODEL_ERROR_NO_PACKAGE = 15700;
inline constexpr uint32_t _ERROR_INSUFFICIENT_BUFFER = 122;

// GetCurrentPackageFullName(length in/out, buffer) -> error code.
using PackageNameQuery = std::function<uint32_t(uint32_t* length, char16_t* buffer)>;

// What the answers depend on; each may be replaced in tests.
struct HostFacts {
  std::function<bool()> packaged;              // the packaged-build mark
  std::optional<Platform> platform;            // none: build_platform()
  std::function<std::string()> basedir;        // the engine's base directory, "" when unset
  std::function<std::string()> app_data_dir;   // per-user app-data dir for APP_NAME/APP_AUTHOR
  // Binds the system's query; an empty function when it cannot be found.
  std::function<PackageNameQuery()> package_query;
};

class HostProbe {
 public:
  explicit HostProbe(HostFacts facts);

  // Created with its parents at every call; absolute, symbolic links resolved.
  // Throws FileSystemError when it cannot be created.
  std::filesystem::path get_runtime_root() const;
  // The root joined with `filename`; the file itself is not touched.
  std::filesystem::path get_runtime_file(const std::string& filename) const;
  // The root joined with OUTPUT_DIR, created with its parents.
  std::filesystem::path get_runtime_output_dir() const;

  bool is_msix_runtime() const;
  std::string get_release_channel() const;

  // The per-user app-data directory, absolute with links resolved; not created.
  std::filesystem::path _get_app_owned_root() const;
  // "" on every platform but Windows and on every unexpected answer.
  std::string _get_current_package_full_name() const;

 private:
  HostFacts facts_;
};

// The facts of this process.
HostFacts default_host_facts();
const HostProbe& default_host_probe();

// The two-call protocol of GetCurrentPackageFullName over `query`, as UTF-8.
std::string read_package_full_name(const PackageNameQuery& query);

std::filesystem::path get_runtime_root();
std::filesystem::path get_runtime_file(const std::string& filename);
std::filesystem::path get_runtime_output_dir();
bool is_msix_runtime();
std::string get_release_channel();

// The user-facing name of a channel, translated in the context "RuntimeEnv" at
// every call; a word not known comes back as it is, "" as the translated "未知".
std::string get_release_channel_text(const std::string& channel);

}  // namespace sonara::gui

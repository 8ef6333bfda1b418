/*
 * Works out the runtime directories and the release channel from a HostFacts set of functions,
 * which HostProbe calls anew for each question and never caches. Directory answers go through
 * resolved and then make_dirs, so callers get an absolute path that exists. The channel depends on
 * the packaged mark, then the platform, and on Windows also on whether the process has a package
 * name. The free functions ask one shared probe built from this process's facts.
 */
#include "sonara_gui/utils/hostprobe.h"

#include <system_error>
#include <vector>

#include "common/errors.h"
#include "common/textform.h"
#include "common/userdirs.h"
#include "sonara_engine/utils/common.h"
#include "sonara_engine/utils/dirhelpers.h"
#include "sonara_gui/utils/common.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace sonara::gui {

namespace fs = std::filesystem;

namespace {

PackageNameQuery bind_package_query() {
#ifdef _WIN32
  // Looked up at run time so that the program still starts on a Windows without this function. The
  // handle is not freed, because GetModuleHandleW adds no reference.
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return {};
  using Fn = LONG(WINAPI*)(UINT32*, PWSTR);
  auto fn = reinterpret_cast<Fn>(::GetProcAddress(kernel, "GetCurrentPackageFullName"));
  if (!fn) return {};
  return [fn](uint32_t* length, char16_t* buffer) {
    UINT32 len = *length;
    // The cast fits because wchar_t on Windows is 16 bits wide, like char16_t.
    LONG rc = fn(&len, reinterpret_cast<PWSTR>(buffer));
    *length = len;
    return static_cast<uint32_t>(rc);
  };
#else
  return {};
#endif
}

std::string utf16_to_utf8(const std::u16string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra ++i then skips the low half.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A surrogate without its partner has no valid UTF-8 form, so U+FFFD takes its place.
      cp = 0xFFFD;
    }
    append_utf8(out, static_cast<char32_t>(cp));
  }
  return out;
}

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) throw FileSystemError("无法确定目录: " + p.string() + " (" + ec.message() + ")");
  // weakly_canonical accepts a path whose last parts do not exist yet, which is needed because
  // callers resolve before creating. If it fails, the path is only tidied as text and its links
  // stay unresolved.
  fs::path canon = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : canon;
}

void make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The return value of create_directories is no help here, as it is also false for a directory
  // that already exists; the error code and a fresh look decide.
  if (ec || !fs::is_directory(dir)) {
    throw FileSystemError("无法创建目录: " + dir.string() + " (" +
                          (ec ? ec.message() : std::string("not a directory")) + ")");
  }
}

}  // namespace

std::string read_package_full_name(const PackageNameQuery& query) {
  if (!query) return "";
  uint32_t length = 0;
  // The first call passes no buffer and only asks for the length, so "buffer too small" is the
  // expected answer and even success counts as unexpected.
  uint32_t rc = query(&length, nullptr);
  if (rc == _APPMODEL_ERROR_NO_PACKAGE) return "";
  if (rc != _ERROR_INSUFFICIENT_BUFFER || length == 0) return "";
  std::u16string buffer(length, u'\0');
  rc = query(&length, buffer.data());
  if (rc != 0) return "";
  // The reported length includes the closing NUL: a name of 3 characters comes back as length 4
  // and is cut to 3.
  size_t end = buffer.find(u'\0');
  if (end != std::u16string::npos) buffer.resize(end);
  return utf16_to_utf8(buffer);
}

HostProbe::HostProbe(HostFacts facts) : facts_(std::move(facts)) {}

fs::path HostProbe::_get_app_owned_root() const { return resolved(facts_.app_data_dir()); }

fs::path HostProbe::get_runtime_root() const {
  fs::path root;
  if (facts_.packaged()) {
    root = _get_app_owned_root();
  } else {
    std::string base = facts_.basedir();
    // An empty base directory means the working directory at the time of the call, so the root can
    // change if that does.
    root = resolved(base.empty() ? fs::current_path() : fs::path(base));
  }
  make_dirs(root);
  return root;
}

fs::path HostProbe::get_runtime_file(const std::string& filename) const { return get_runtime_root() / filename; }

fs::path HostProbe::get_runtime_output_dir() const {
  fs::path dir = get_runtime_root() / OUTPUT_DIR;
  make_dirs(dir);
  return dir;
}

std::string HostProbe::_get_current_package_full_name() const {
  // Tested before package_query is called, so no binding is attempted for another platform.
  if (facts_.platform.value_or(build_platform()) != Platform::kWindows) return "";
  if (!facts_.package_query) return "";
  return read_package_full_name(facts_.package_query());
}

bool HostProbe::is_msix_runtime() const { return !_get_current_package_full_name().empty(); }

std::string HostProbe::get_release_channel() const {
  if (!facts_.packaged()) return RELEASE_CHANNEL_DEV;
  const Platform platform = facts_.platform.value_or(build_platform());
  if (platform == Platform::kMacos) return RELEASE_CHANNEL_MACOS_DMG;
  if (platform == Platform::kWindows) return is_msix_runtime() ? RELEASE_CHANNEL_WINDOWS_MSIX : RELEASE_CHANNEL_WINDOWS_EXE;
  // A packaged build on any platform other than macOS or Windows also reports "dev".
  return RELEASE_CHANNEL_DEV;
}

// The facts hold functions and not values, so a base directory set later is still seen by the
// shared probe.
HostFacts default_host_facts() {
  HostFacts facts;
  facts.packaged = [] { return sonara::is_packaged(); };
  facts.basedir = [] { return sonara::get_basedir(); };
  facts.app_data_dir = [] { return sonara::_user_data_base(); };
  facts.package_query = bind_package_query;
  return facts;
}

const HostProbe& default_host_probe() {
  // Built on first use; C++ makes this initialisation happen once even when several threads arrive
  // together.
  static const HostProbe probe(default_host_facts());
  return probe;
}

fs::path get_runtime_root() { return default_host_probe().get_runtime_root(); }
fs::path get_runtime_file(const std::string& filename) { return default_host_probe().get_runtime_file(filename); }
fs::path get_runtime_output_dir() { return default_host_probe().get_runtime_output_dir(); }
bool is_msix_runtime() { return default_host_probe().is_msix_runtime(); }
std::string get_release_channel() { return default_host_probe().get_release_channel(); }

std::string get_release_channel_text(const std::string& channel) {
  if (channel == RELEASE_CHANNEL_DEV) return translate("RuntimeEnv", "开发环境");
  if (channel == RELEASE_CHANNEL_WINDOWS_EXE) return translate("RuntimeEnv", "Windows EXE");
  if (channel == RELEASE_CHANNEL_WINDOWS_MSIX) return translate("RuntimeEnv", "Windows MSIX");
  if (channel == RELEASE_CHANNEL_MACOS_DMG) return translate("RuntimeEnv", "macOS DMG");
  // Must come before the last line, which is meant for the empty channel alone.
  if (!channel.empty()) return channel;
  return translate("RuntimeEnv", "未知");
}

}  // namespace sonara::gui

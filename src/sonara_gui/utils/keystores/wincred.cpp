// The Windows credential store: one generic credential per secret name in
// the user's Credential Manager, found by the target
// credential_item_name(kWindows, name) ("app.sonara.Sonara/<name>"), holding
// the key as its UTF-8 bytes. Built into Windows builds only (see
// sonara_gui/utils/CMakeLists.txt); links advapi32.
//
// CredReadW, CredWriteW and CredDeleteW are safe from any thread; each call
// here is one request and keeps nothing.
#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincred.h>

#include <memory>
#include <optional>
#include <string>

#include "sonara_gui/utils/keyvault_internal.h"

namespace sonara::gui {

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");
// WINDOWS_CREDENTIAL_MAX_BYTES is the documented CRED_MAX_CREDENTIAL_BLOB_SIZE
// (5 * 512); older MinGW headers still define the pre-Vista 512.

std::wstring wide(const std::string& utf8) {
  const std::u16string units = utf16_of(utf8);
  return std::wstring(units.begin(), units.end());
}

std::wstring target_of(const std::string& name) { return wide(credential_item_name(Platform::kWindows, name)); }

[[noreturn]] void fail(DWORD code) {
  std::string reason = "Windows 凭据管理器错误 " + std::to_string(static_cast<unsigned long>(code));
  if (code == ERROR_NO_SUCH_LOGON_SESSION) reason = "当前登录会话没有可用的凭据管理器";
  if (code == ERROR_ACCESS_DENIED) reason = "没有访问凭据管理器的权限";
  throw credential_store_error(reason);
}

class WindowsCredentialStore : public CredentialStore {
 public:
  std::optional<std::string> read(const std::string& name) override {
    const std::wstring target = target_of(name);
    PCREDENTIALW found = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &found)) {
      const DWORD code = GetLastError();
      if (code == ERROR_NOT_FOUND) return std::nullopt;
      fail(code);
    }
    std::string value;
    if (found->CredentialBlob != nullptr && found->CredentialBlobSize > 0) {
      value.assign(reinterpret_cast<const char*>(found->CredentialBlob), found->CredentialBlobSize);
    }
    CredFree(found);
    return value;
  }

  void write(const std::string& name, const std::string& value) override {
    check_credential_size(value, WINDOWS_CREDENTIAL_MAX_BYTES);
    std::wstring target = target_of(name);
    std::wstring user = wide(name);
    CREDENTIALW credential = {};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user.data();
    credential.CredentialBlobSize = static_cast<DWORD>(value.size());
    credential.CredentialBlob =
        value.empty() ? nullptr : reinterpret_cast<LPBYTE>(const_cast<char*>(value.data()));
    // Kept for this user on this computer, across log-ons; never roamed.
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    // Creates the credential or replaces the one with the same target.
    if (!CredWriteW(&credential, 0)) fail(GetLastError());
  }

  void remove(const std::string& name) override {
    const std::wstring target = target_of(name);
    if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
      const DWORD code = GetLastError();
      if (code != ERROR_NOT_FOUND) fail(code);
    }
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_windows_credential_store() {
  return std::make_unique<WindowsCredentialStore>();
}

}  // namespace sonara::gui

#endif  // _WIN32

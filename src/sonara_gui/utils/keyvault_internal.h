// Inside of the secret settings: the platform stores behind CredentialStore
// and what they share. Each platform store is built only into builds for its
// own system (keystores/keychain.mm on macOS, keystores/wincred.cpp on
// Windows, the Secret Service store in keyvault.cpp on Linux); the helpers
// below are built everywhere and tested here.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "sonara_gui/utils/keyvault.h"

namespace sonara::gui {

// The start of every store failure's text.
inline constexpr const char* CREDENTIAL_STORE_FAILURE = "无法访问系统凭据存储: ";

// The store of `platform` cannot be reached: one sentence naming what the
// system needs for it (a running Secret Service on Linux, the unlocked
// keychain on macOS, the Credential Manager on Windows).
std::string credential_store_notice(Platform platform);

// A store failure: what() is CREDENTIAL_STORE_FAILURE + reason (for the log);
// the notice is `notice`, or credential_store_notice of this build's platform.
CredentialStoreError credential_store_error(const std::string& reason, std::string notice = "");

// Largest key the Windows credential store holds (CRED_MAX_CREDENTIAL_BLOB_SIZE,
// 5 * 512 bytes).
inline constexpr size_t WINDOWS_CREDENTIAL_MAX_BYTES = 5 * 512;

// Refuses a value above `max_bytes` (the text names the limit, never the value).
void check_credential_size(const std::string& value, size_t max_bytes);

// UTF-8 to UTF-16 for the wide-character calls of Windows. Invalid UTF-8 is
// a CredentialStoreError that does not quote the text.
std::u16string utf16_of(std::string_view utf8);

// The keychain store: generic password items of service CREDENTIAL_SERVICE,
// account credential_item_name(kMacos, name). Defined in macOS builds only.
std::unique_ptr<CredentialStore> make_keychain_store();

// The Windows credential store: generic credentials with the target
// credential_item_name(kWindows, name), the key as UTF-8 bytes. Defined in
// Windows builds only.
std::unique_ptr<CredentialStore> make_windows_credential_store();

}  // namespace sonara::gui

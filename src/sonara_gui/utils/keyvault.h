// Secret settings: the API keys of the translator settings, kept in the
// system credential store instead of the settings file.
//
//   std::optional<std::string> key = sonara::gui::get_secret("translator.deepl.api_key");
//   sonara::gui::set_secret("translate.template.abc.llm_key", key);   // throws CredentialStoreError
//   sonara::gui::cfg().save_config();                                  // drops a clear-text copy
//
// A secret is named by the dotted settings key its value would stand under in
// the settings file. Keys written in clear text by older settings files are
// still read; the first set_secret moves them out (the caller saves the file).
// A key is never written to the settings file, a log line or an error text.
//
// Thread-safe: every call is one request to the store; nothing is cached.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/platform.h"

namespace sonara::gui {

class TomlConfigManager;

// The credential store could not do what was asked (no store running, the
// keyring locked, access refused). what() is the technical text for the log;
// notice() is the one sentence the interface shows, in its own words: what
// failed and what the system needs. Neither ever holds a key.
class CredentialStoreError : public RuntimeError {
 public:
  CredentialStoreError(const std::string& what, std::string notice)
      : RuntimeError(what), notice_(std::move(notice)) {}
  const std::string& notice() const { return notice_; }

 private:
  std::string notice_;
};

// The service name every item of ours is filed under.
inline constexpr const char* CREDENTIAL_SERVICE = "app.sonara.Sonara";

// One item per secret name, found by (service, name), holding a UTF-8 string;
// "" is a value like any other. Implementations are safe from any thread.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The item's value, or nothing when there is no item. Throws CredentialStoreError.
  virtual std::optional<std::string> read(const std::string& name) = 0;
  // Creates or replaces the item. Throws CredentialStoreError.
  virtual void write(const std::string& name, const std::string& value) = 0;
  // Removes the item; a missing item is no error. Throws CredentialStoreError.
  virtual void remove(const std::string& name) = 0;
};

// For tests: items in memory, and a switch that makes every call fail the way
// a locked or missing store does.
class MemoryCredentialStore : public CredentialStore {
 public:
  std::optional<std::string> read(const std::string& name) override;
  void write(const std::string& name, const std::string& value) override;
  void remove(const std::string& name) override;

  // Every later call throws CredentialStoreError with `reason` (nothing: works again).
  void set_failure(std::optional<std::string> reason);
  std::map<std::string, std::string> items() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> items_;  // guarded by mu_
  std::optional<std::string> failure_;        // guarded by mu_
};

// How an item is addressed on each platform: the Secret Service attributes
// {"service": CREDENTIAL_SERVICE, "name": name} on Linux, the generic password
// (service CREDENTIAL_SERVICE, account name) in the macOS keychain, the
// generic credential with the target "app.sonara.Sonara/<name>" on Windows.
// Returns the account name (Linux, macOS) or the target name (Windows).
std::string credential_item_name(Platform platform, const std::string& name);

// Which store keeps the items on each platform.
enum class CredentialStoreKind {
  kSecretService,       // Linux: the Secret Service (GNOME Keyring, KWallet)
  kKeychain,            // macOS: the login keychain, generic password items
  kWindowsCredentials,  // Windows: the Credential Manager, generic credentials
};
CredentialStoreKind credential_store_kind(Platform platform);

// The store of `platform` (credential_store_kind). Only the build's own
// system has its store built in; another platform word gives a store whose
// every call fails with the reason.
std::unique_ptr<CredentialStore> make_credential_store(Platform platform);

// One read of a secret: its value (as get_secret gives it); when the
// credential store could not be asked, the sentence the interface shows for it
// (CredentialStoreError::notice(), never a key); and whether a non-empty key
// was stored under the name, as the settings file remembers it without the
// store.
struct SecretRead {
  std::optional<std::string> value;
  std::optional<std::string> store_error;
  bool stored = false;
};

// The settings key of the list of secret names whose non-empty value went
// into the credential store: it tells "a saved key cannot be read" from "no
// key was ever saved" while the store is out of reach. Names only, no values.
inline constexpr const char* STORED_SECRETS_KEY = "credential_store.stored_keys";

// The secret settings over one credential store and one settings object.
class SecretSettings {
 public:
  SecretSettings(CredentialStore& store, TomlConfigManager& settings);

  // The store's item, else a non-empty string stored in clear text at the same
  // dotted key of the settings, else nothing. A store that cannot be read is
  // logged as a warning (without the key) and the settings are asked.
  std::optional<std::string> get_secret(const std::string& name) const;
  // The same read, with the store's failure kept for the interface to show.
  SecretRead read_secret(const std::string& name) const;
  // Writes the item, then erases the clear-text value from the settings and
  // notes in them whether a non-empty key is stored (in memory). Throws
  // CredentialStoreError; the settings are untouched then.
  void set_secret(const std::string& name, const std::string& value);
  // Removes the item and its note. Throws CredentialStoreError.
  void delete_secret(const std::string& name);

  TomlConfigManager& settings() const { return settings_; }

 private:
  bool noted_as_stored(const std::string& name) const;
  void note_stored(const std::string& name, bool stored);

  CredentialStore& store_;
  TomlConfigManager& settings_;
};

// Over the platform's store and cfg(), built on first use.
SecretSettings& default_secret_settings();
std::optional<std::string> get_secret(const std::string& name);
void set_secret(const std::string& name, const std::string& value);
void delete_secret(const std::string& name);

}  // namespace sonara::gui

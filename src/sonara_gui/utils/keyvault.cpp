/*
 * Moves each secret between a CredentialStore and the settings. SecretSettings asks the store
 * first and falls back to the settings entry of the same name, while a change goes to the store
 * before the settings are touched. Which store is used depends on the platform asked for and on
 * what the preprocessor left in the build, and the stores report their failures through
 * credential_store_error. A list of names kept in the settings lets a read during a failure still
 * tell whether a key had been saved.
 */
#include "sonara_gui/utils/keyvault.h"

#include <chrono>
#include <condition_variable>
#include <thread>

#include "sonara_gui/settings.h"
#include "sonara_gui/settingsfile.h"
#include "sonara_gui/utils/keyvault_internal.h"
#include "sonara_gui/utils/log.h"

#if defined(__linux__)
#include <libsecret/secret.h>
#endif

namespace sonara::gui {

namespace {

// A platform whose store is not part of this build.
class MissingCredentialStore : public CredentialStore {
 public:
  explicit MissingCredentialStore(std::string reason) : reason_(std::move(reason)) {}
  std::optional<std::string> read(const std::string&) override { fail(); }
  void write(const std::string&, const std::string&) override { fail(); }
  void remove(const std::string&) override { fail(); }

 private:
  // Being [[noreturn]], this lets read() above end without a return statement.
  [[noreturn]] void fail() const { throw credential_store_error(reason_); }
  std::string reason_;
};

#if defined(__linux__)

// Items are found by these two attributes; the schema name keeps them apart
// from other programs' items.
const SecretSchema* sonara_schema() {
  // The entry with a null name ends the attribute list.
  static const SecretSchema schema = {
      "app.sonara.Sonara.Secret",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Cancels the call it guards when it has not returned within the bound: a
// locked keyring may wait for an unlock prompt that nobody answers.
class CallBound {
 public:
  explicit CallBound(std::chrono::seconds bound) : cancellable_(g_cancellable_new()) {
    // Started in the constructor body because the thread uses mu_, cv_ and done_ at once, so they
    // must already be built. The predicate ignores spurious wake-ups and also catches a done_ set
    // before the wait began; a false result means the bound ran out with the call still running.
    timer_ = std::thread([this, bound] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, bound, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~CallBound() {
    {
      // Set under the lock, so the change cannot slip in between the timer's check of done_ and
      // its sleep, where the notification would be lost and join() would wait out the whole bound.
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // The timer may be inside g_cancellable_cancel at this moment, so it has to end before the
    // cancellable is released and the members go away.
    timer_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  std::thread timer_;
};

// Takes ownership of the error: the message is copied before the error is freed. A null error is
// accepted and gives "unknown error".
[[noreturn]] void throw_gerror(GError* error) {
  std::string reason = error && error->message ? error->message : "unknown error";
  // The cancellable passed to the calls is cancelled by CallBound's timer, so this code means the
  // time ran out.
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) reason = "凭据存储已锁定或没有响应";
  if (error) g_error_free(error);
  throw credential_store_error(reason);
}

constexpr std::chrono::seconds kCallBound{20};

class SecretServiceStore : public CredentialStore {
 public:
  std::optional<std::string> read(const std::string& name) override {
    CallBound bound(kCallBound);
    GError* error = nullptr;
    // A null value with no error means there is no such item; an empty secret comes back as a
    // non-null "".
    gchar* value = secret_password_lookup_sync(sonara_schema(), bound.get(), &error, "service", CREDENTIAL_SERVICE,
                                               "name", name.c_str(), nullptr);
    if (error) {
      if (value) secret_password_free(value);
      throw_gerror(error);
    }
    if (!value) return std::nullopt;
    std::string out(value);
    secret_password_free(value);
    return out;
  }

  void write(const std::string& name, const std::string& value) override {
    CallBound bound(kCallBound);
    GError* error = nullptr;
    const std::string label = std::string("Sonara: ") + name;
    gboolean ok = secret_password_store_sync(sonara_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                             bound.get(), &error, "service", CREDENTIAL_SERVICE, "name", name.c_str(),
                                             nullptr);
    // A false result without an error is still a failure; throw_gerror copes with the null.
    if (error || !ok) throw_gerror(error);
  }

  void remove(const std::string& name) override {
    CallBound bound(kCallBound);
    GError* error = nullptr;
    // False without an error means there was no item.
    secret_password_clear_sync(sonara_schema(), bound.get(), &error, "service", CREDENTIAL_SERVICE, "name",
                               name.c_str(), nullptr);
    if (error) throw_gerror(error);
  }
};

#endif

}  // namespace

std::optional<std::string> MemoryCredentialStore::read(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  // Checked before the items are touched, so they stay as they were and can be read again once the
  // failure is lifted.
  if (failure_) throw credential_store_error(*failure_);
  auto it = items_.find(name);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::write(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (failure_) throw credential_store_error(*failure_);
  items_[name] = value;
}

void MemoryCredentialStore::remove(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (failure_) throw credential_store_error(*failure_);
  items_.erase(name);
}

void MemoryCredentialStore::set_failure(std::optional<std::string> reason) {
  std::lock_guard<std::mutex> lock(mu_);
  failure_ = std::move(reason);
}

std::map<std::string, std::string> MemoryCredentialStore::items() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_;
}

// A Windows credential is found by one string, so the service is folded into it: "a.key" becomes
// "app.sonara.Sonara/a.key". Elsewhere the service is passed separately.
std::string credential_item_name(Platform platform, const std::string& name) {
  if (platform == Platform::kWindows) return std::string(CREDENTIAL_SERVICE) + "/" + name;
  return name;
}

CredentialStoreKind credential_store_kind(Platform platform) {
  switch (platform) {
    case Platform::kMacos:
      return CredentialStoreKind::kKeychain;
    case Platform::kWindows:
      return CredentialStoreKind::kWindowsCredentials;
    case Platform::kLinux:
      break;
  }
  // Linux lands here, as would a value outside the enum.
  return CredentialStoreKind::kSecretService;
}

std::unique_ptr<CredentialStore> make_credential_store(Platform platform) {
  // Each store is built only into builds for its own system.
  switch (credential_store_kind(platform)) {
    case CredentialStoreKind::kSecretService:
#if defined(__linux__)
      return std::make_unique<SecretServiceStore>();
#else
      break;
#endif
    case CredentialStoreKind::kKeychain:
#if defined(__APPLE__)
      return make_keychain_store();
#else
      break;
#endif
    case CredentialStoreKind::kWindowsCredentials:
#if defined(_WIN32)
      return make_windows_credential_store();
#else
      break;
#endif
  }
  // Reached when the chosen store is not compiled in, such as kMacos on a Linux build.
  // Construction succeeds and the failure shows at the first read, write or remove.
  return std::make_unique<MissingCredentialStore>(std::string("此版本不支持该平台的凭据存储 (") +
                                                  platform_word(platform) + ")");
}

std::string credential_store_notice(Platform platform) {
  switch (credential_store_kind(platform)) {
    case CredentialStoreKind::kKeychain:
      return "无法访问系统凭据存储，需要已解锁的 macOS 登录钥匙串，请解锁后重试。";
    case CredentialStoreKind::kWindowsCredentials:
      return "无法访问系统凭据存储，需要可用的 Windows 凭据管理器，请确认后重试。";
    case CredentialStoreKind::kSecretService:
      break;
  }
  return "无法访问系统凭据存储，需要运行中且已解锁的 Secret Service（如 gnome-keyring 或 KWallet），请启动后重试。";
}

CredentialStoreError credential_store_error(const std::string& reason, std::string notice) {
  // The default notice follows the platform of this build, not the one a store was requested for.
  if (notice.empty()) notice = credential_store_notice(build_platform());
  return CredentialStoreError(CREDENTIAL_STORE_FAILURE + reason, std::move(notice));
}

// The limit itself is allowed: with 2560, a value of 2560 bytes passes and 2561 throws. The notice
// is given explicitly because the default one would tell the user to unlock or start the store,
// which cannot help here.
void check_credential_size(const std::string& value, size_t max_bytes) {
  if (value.size() > max_bytes) {
    const std::string text = "密钥过长（超过 " + std::to_string(max_bytes) + " 字节），系统凭据存储无法保存";
    throw credential_store_error(text, text + "。");
  }
}

std::u16string utf16_of(std::string_view utf8) {
  std::u16string out;
  // Enough for any input: sequences of one to three bytes give one unit and four bytes give two.
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const auto b0 = static_cast<unsigned char>(utf8[i]);
    size_t len = 0;
    char32_t cp = 0;
    // Smallest code point that needs this many bytes. It rejects overlong forms: C0 80 decodes to
    // 0, below 0x80.
    char32_t min = 0;
    if (b0 < 0x80) {
      len = 1;
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1F;
      min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0F;
      min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07;
      min = 0x10000;
    } else {
      // A continuation byte in lead position (0x80 to 0xBF) or a byte from 0xF8 up.
      throw credential_store_error("名称不是有效的 UTF-8 文本");
    }
    // Must come before the loop below, which would otherwise read past the end of a truncated
    // sequence.
    if (i + len > utf8.size()) throw credential_store_error("名称不是有效的 UTF-8 文本");
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(utf8[i + k]);
      if ((b & 0xC0) != 0x80) throw credential_store_error("名称不是有效的 UTF-8 文本");
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 =
      // 0xE9.
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      throw credential_store_error("名称不是有效的 UTF-8 文本");
    }
    if (cp >= 0x10000) {
      // Splits the code point into a surrogate pair: 0x1F600 leaves 0xF600, whose upper bits 0x3D
      // give 0xD83D and lower bits 0x200 give 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

// Keeps references only, so both objects must outlive this one.
SecretSettings::SecretSettings(CredentialStore& store, TomlConfigManager& settings)
    : store_(store), settings_(settings) {}

std::optional<std::string> SecretSettings::get_secret(const std::string& name) const {
  return read_secret(name).value;
}

SecretRead SecretSettings::read_secret(const std::string& name) const {
  SecretRead out;
  try {
    // Tests for presence, not content: an item holding "" is returned as it is and the settings
    // are not consulted.
    if (auto value = store_.read(name)) {
      out.value = std::move(value);
      return out;
    }
  } catch (const CredentialStoreError& e) {
    logger().warning("读取 API 密钥失败 (%s): %s", name, e.what());
    out.store_error = e.notice();
    // Filled in on failure only. After a store that answered, stored stays false whatever the
    // value is.
    out.stored = noted_as_stored(name);
  }
  std::optional<Json> stored = settings_.get_item(name);
  // Runs both when the item is missing and when the store failed, so a result can carry a value
  // and a store_error together. An empty string here counts as no key.
  if (stored && stored->is_string() && !stored->get<std::string>().empty()) out.value = stored->get<std::string>();
  return out;
}

void SecretSettings::set_secret(const std::string& name, const std::string& value) {
  // The store goes first because erasing the settings entry before a failed write could lose the
  // only copy of the key.
  store_.write(name, value);
  settings_.erase_item(name);
  note_stored(name, !value.empty());
}

void SecretSettings::delete_secret(const std::string& name) {
  // If this throws, the note stays, matching an item that may still exist.
  store_.remove(name);
  note_stored(name, false);
}

bool SecretSettings::noted_as_stored(const std::string& name) const {
  const Json names = settings_.get(STORED_SECRETS_KEY, Json::array());
  if (!names.is_array()) return false;
  for (const Json& n : names) {
    if (n.is_string() && n.get<std::string>() == name) return true;
  }
  return false;
}

// Rebuilds the list without the name and without non-string entries, then appends the name if it
// is stored, so it appears at most once: ["a", "b"] with "a" stored becomes ["b", "a"]. A value
// that is not an array counts as empty.
void SecretSettings::note_stored(const std::string& name, bool stored) {
  const Json found = settings_.get(STORED_SECRETS_KEY, Json::array());
  Json names = Json::array();
  if (found.is_array()) {
    for (const Json& n : found) {
      if (n.is_string() && n.get<std::string>() != name) names.push_back(n);
    }
  }
  if (stored) names.push_back(name);
  if (names.empty()) {
    settings_.erase_item(STORED_SECRETS_KEY);
  } else {
    settings_.set_item(STORED_SECRETS_KEY, names);
  }
}

SecretSettings& default_secret_settings() {
  // Declared before secrets, which refers to it, so it is built first and destroyed last.
  static std::unique_ptr<CredentialStore> store = make_credential_store(build_platform());
  static SecretSettings secrets(*store, cfg());
  return secrets;
}

std::optional<std::string> get_secret(const std::string& name) { return default_secret_settings().get_secret(name); }
void set_secret(const std::string& name, const std::string& value) {
  default_secret_settings().set_secret(name, value);
}
void delete_secret(const std::string& name) { default_secret_settings().delete_secret(name); }

}  // namespace sonara::gui

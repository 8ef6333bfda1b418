// The macOS keychain store: one generic password item per secret name, with
// the service CREDENTIAL_SERVICE and the name as its account, in the user's
// default (login) keychain. Built into macOS builds only (see
// sonara_gui/utils/CMakeLists.txt); compiled with ARC.
//
// The Security framework's item calls are safe from any thread; each call
// here is one request and keeps nothing.
#if defined(__APPLE__)

#import <Foundation/Foundation.h>
#import <Security/Security.h>

#include <memory>
#include <optional>
#include <string>

#include "sonara_gui/utils/keyvault_internal.h"

namespace sonara::gui {

namespace {

// Every Objective-C object below lives inside an autorelease pool that ends
// before anything is thrown, so no C++ exception crosses a pool.

// Nil for text that is not UTF-8.
NSString* ns_text(const std::string& text) {
  return [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
}

// The reason the Security framework gives for `status`.
[[noreturn]] void fail(OSStatus status) {
  std::string reason = "钥匙串错误 " + std::to_string(static_cast<long>(status));
  if (status == errSecInteractionNotAllowed) {
    reason = "钥匙串已锁定，请解锁后重试";
  } else if (status == errSecAuthFailed || status == errSecUserCanceled) {
    reason = "没有得到访问钥匙串的许可";
  } else {
    @autoreleasepool {
      CFStringRef message = SecCopyErrorMessageString(status, nullptr);
      if (message != nullptr) {
        NSString* text = (__bridge_transfer NSString*)message;
        const char* utf8 = [text UTF8String];
        if (utf8 != nullptr) reason += std::string(" (") + utf8 + ")";
      }
    }
  }
  throw credential_store_error(reason);
}

// The query that finds the item of `name`; nil when the name is not UTF-8.
NSMutableDictionary* item_query(const std::string& name) {
  NSString* service = ns_text(CREDENTIAL_SERVICE);
  NSString* account = ns_text(credential_item_name(Platform::kMacos, name));
  if (service == nil || account == nil) return nil;
  NSMutableDictionary* query = [[NSMutableDictionary alloc] init];
  query[(__bridge id)kSecClass] = (__bridge id)kSecClassGenericPassword;
  query[(__bridge id)kSecAttrService] = service;
  query[(__bridge id)kSecAttrAccount] = account;
  return query;
}

class KeychainStore : public CredentialStore {
 public:
  std::optional<std::string> read(const std::string& name) override {
    OSStatus status = errSecParam;
    std::string value;
    @autoreleasepool {
      NSMutableDictionary* query = item_query(name);
      if (query != nil) {
        query[(__bridge id)kSecReturnData] = @YES;
        query[(__bridge id)kSecMatchLimit] = (__bridge id)kSecMatchLimitOne;
        CFTypeRef found = nullptr;
        status = SecItemCopyMatching((__bridge CFDictionaryRef)query, &found);
        if (status == errSecSuccess && found != nullptr) {
          NSData* data = (__bridge_transfer NSData*)found;
          value.assign(static_cast<const char*>(data.bytes), data.length);
        }
      }
    }
    if (status == errSecItemNotFound) return std::nullopt;
    if (status != errSecSuccess) fail(status);
    return value;
  }

  void write(const std::string& name, const std::string& value) override {
    OSStatus status = errSecParam;
    @autoreleasepool {
      NSMutableDictionary* query = item_query(name);
      NSString* label = ns_text(std::string("Sonara: ") + name);
      if (query != nil && label != nil) {
        NSData* data = [[NSData alloc] initWithBytes:value.data() length:value.size()];
        // Replace the value of an existing item; add the item when there is none.
        NSDictionary* change = @{(__bridge id)kSecValueData : data};
        status = SecItemUpdate((__bridge CFDictionaryRef)query, (__bridge CFDictionaryRef)change);
        if (status == errSecItemNotFound) {
          query[(__bridge id)kSecValueData] = data;
          query[(__bridge id)kSecAttrLabel] = label;
          status = SecItemAdd((__bridge CFDictionaryRef)query, nullptr);
        }
      }
    }
    if (status != errSecSuccess) fail(status);
  }

  void remove(const std::string& name) override {
    OSStatus status = errSecParam;
    @autoreleasepool {
      NSMutableDictionary* query = item_query(name);
      if (query != nil) status = SecItemDelete((__bridge CFDictionaryRef)query);
    }
    if (status != errSecSuccess && status != errSecItemNotFound) fail(status);
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_keychain_store() { return std::make_unique<KeychainStore>(); }

}  // namespace sonara::gui

#endif  // __APPLE__

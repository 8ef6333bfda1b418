// The Secret Service store for real: a private D-Bus session bus and a
// gnome-keyring-daemon unlocked by the test, in private HOME and XDG folders.
// A bus or keyring that cannot be started fails the test with the reason.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "common/childproc.h"
#include "sonara_gui/settingsfile.h"
#include "sonara_gui/utils/keyvault.h"
#include "sonara_gui/utils/keyvault_internal.h"
#include "support/testutil.h"

namespace sonara::gui {
namespace {

using namespace std::chrono_literals;

// One name serves both sides: as a dotted path it reaches api_key under [translator.deepl] in the
// settings, and it also names the item in the credential store.
const char* const kDeepl = "translator.deepl.api_key";

// Whether the keyring owns the Secret Service name on the bus, asked on a
// connection of our own (libsecret's shared connection stays untouched).
bool secrets_owned(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  // A failed connection counts as not owned, so the waiting loop in start() tries again until its
  // deadline.
  if (!conn) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  bool owned = false;
  if (reply) {
    // GVariant writes a gboolean, which is as wide as an int; handing it the address of a bool
    // would overwrite neighbouring memory.
    gboolean b = FALSE;
    g_variant_get(reply, "(b)", &b);
    owned = b;
    g_variant_unref(reply);
  }
  // Frees the error of a failed call and does nothing when none was set.
  g_clear_error(&error);
  g_object_unref(conn);
  return owned;
}

// One private bus with an unlocked keyring for the whole process.
struct Keyring {
  // Members are destroyed in reverse order, so this folder goes last, after the handles of the
  // keyring and the bus that use it.
  sonara::testing::TempDir home;
  std::unique_ptr<ChildProcess> bus;
  std::unique_ptr<ChildProcess> keyring;
  std::string address;
  std::string error;  // why it could not start

  // An exception leaving the constructor would make the static in keyring() start over on the next
  // call. Kept as text, the reason is reported by SetUp for each test without a new attempt.
  Keyring() {
    try {
      start();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }

  // The order matters. Child processes inherit the environment, so the private folders are set
  // before the first spawn, and the bus address is set before the keyring daemon starts, since the
  // daemon has to join that bus.
  void start() {
    namespace fs = std::filesystem;
    for (const char* d : {"home", "data", "config", "cache", "run"}) fs::create_directories(home / d);
    // The XDG rules require the runtime folder to be accessible to its owner alone.
    fs::permissions(home / "run", fs::perms::owner_all);
    ::setenv("HOME", (home / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);

    SpawnOptions b;
    // With --nofork the daemon stays the child held in bus, and --print-address=1 sends the
    // address to its stdout, where the loop below reads it.
    b.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"};
    b.search_path = true;
    b.stdin_mode = ChildStream::kNull;
    b.stderr_mode = ChildStream::kInherit;
    bus = ChildProcess::spawn(std::move(b));
    std::string line;
    // One limit of 20 seconds covers both daemons: time spent waiting for the bus is taken from
    // the keyring's share.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // A read may bring just part of the line, so pieces are collected up to the newline. An empty
    // read means the output has ended without an address.
    while (line.find('\n') == std::string::npos) {
      std::string more = bus->read_stdout_some(256);
      if (more.empty() || std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("dbus-daemon gave no bus address");
      }
      line += more;
    }
    address = line.substr(0, line.find('\n'));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    SpawnOptions k;
    k.argv = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
    k.search_path = true;
    k.stdout_mode = ChildStream::kNull;
    k.stderr_mode = ChildStream::kInherit;
    keyring = ChildProcess::spawn(std::move(k));
    // With --unlock the daemon reads the password from stdin until the stream ends, so it has to
    // be closed right after the write.
    keyring->write_stdin("test-keyring-password");
    keyring->close_stdin();
    // A running daemon is not yet a usable store: requests need the name to be owned on the bus.
    // Polling the child as well ends the wait early if the daemon has quit.
    while (!secrets_owned(address)) {
      if (keyring->poll()) throw std::runtime_error("gnome-keyring-daemon ended: " + keyring->poll()->describe());
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("gnome-keyring-daemon did not take org.freedesktop.secrets within 20 s");
      }
      std::this_thread::sleep_for(50ms);
    }
  }
};

// Started on first use, then shared, so items one test leaves in the keyring are visible to the
// next.
Keyring& keyring() {
  static Keyring k;
  return k;
}

// The same store read from another process: this program, running only the
// probe below.
std::string probe(const std::string& op, const std::string& name, const std::string& value = "",
                  std::vector<std::pair<std::string, std::string>> env = {}) {
  env.push_back({"SONARA_PROBE_OP", op});
  env.push_back({"SONARA_PROBE_NAME", name});
  env.push_back({"SONARA_PROBE_VALUE", value});
  RunOptions o;
  o.env_add = env;
  o.timeout_s = 60;
  // The DISABLED_ prefix keeps the probe out of ordinary runs, which is why both flags are needed:
  // one admits disabled tests, the other selects this one.
  RunResult r = run_process({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                             "--gtest_filter=SecretServiceProbe.DISABLED_Run"},
                            o);
  // The markers separate the answer from the test framework's own output. For PROBE<NONE>PROBE at
  // position 0, the end is found at 10, and substr(6, 4) gives NONE.
  auto at = r.out.find("PROBE<");
  if (at == std::string::npos) return "no answer: " + r.out + r.err;
  auto end = r.out.find(">PROBE", at);
  return r.out.substr(at + 6, end - at - 6);
}

// The child's half of probe(): it takes its orders from the environment and prints one marked
// answer. Run without those variables, it fails at the first assertion.
TEST(SecretServiceProbe, DISABLED_Run) {
  const char* op = std::getenv("SONARA_PROBE_OP");
  ASSERT_NE(op, nullptr);
  const std::string name = std::getenv("SONARA_PROBE_NAME");
  auto store = make_credential_store(Platform::kLinux);
  std::string answer;
  try {
    if (std::string(op) == "get") {
      auto v = store->read(name);
      // The VALUE= prefix keeps an empty key apart from a missing item, which answers NONE.
      answer = v ? "VALUE=" + *v : "NONE";
    } else {
      store->write(name, std::getenv("SONARA_PROBE_VALUE"));
      answer = "STORED";
    }
  } catch (const CredentialStoreError& e) {
    answer = std::string("ERROR=") + e.what() + "|NOTICE=" + e.notice();
  }
  std::printf("PROBE<%s>PROBE\n", answer.c_str());
}

class SecretServiceTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes the framework skip the test body, so no test touches a store
  // that never started.
  void SetUp() override {
    if (!keyring().error.empty()) FAIL() << "cannot start the private keyring: " << keyring().error;
  }
};

TEST_F(SecretServiceTest, KeySetReadBackByAnotherProcessMigratedAndDeleted) {
  sonara::testing::TempDir dir;
  sonara::testing::write_file(dir / "config.toml",
                              "[translator.deepl]\napi_key = \"clear-old-key\"\n\n[proxy]\nenabled = false\n");
  TomlConfigManager settings(dir.path().string());
  settings.load_config();
  auto store = make_credential_store(Platform::kLinux);
  SecretSettings secrets(*store, settings);

  // An older file's clear-text key is read while the store has none.
  EXPECT_EQ(secrets.get_secret(kDeepl), "clear-old-key");

  // Storing the key also takes the clear-text one out of the settings. The file changes at
  // save_config, and the checks below make sure that neither key is in it while the unrelated
  // [proxy] table stays.
  secrets.set_secret(kDeepl, "sk-live-7f3a");
  ASSERT_TRUE(settings.save_config());
  const std::string file = sonara::testing::read_file(dir / "config.toml");
  EXPECT_EQ(file.find("clear-old-key"), std::string::npos) << file;
  EXPECT_EQ(file.find("sk-live"), std::string::npos) << file;
  EXPECT_NE(file.find("[proxy]"), std::string::npos);
  EXPECT_EQ(secrets.get_secret(kDeepl), "sk-live-7f3a");
  // Reading from a second process shows that the key reached the keyring and is not just held in
  // this process's memory.
  EXPECT_EQ(probe("get", kDeepl), "VALUE=sk-live-7f3a");

  // Written by another process, read here; the empty key is a value.
  EXPECT_EQ(probe("set", "translate.template.abc.llm_key", "sk-other-1"), "STORED");
  EXPECT_EQ(secrets.get_secret("translate.template.abc.llm_key"), "sk-other-1");
  secrets.set_secret(kDeepl, "");
  EXPECT_EQ(secrets.get_secret(kDeepl), "");
  EXPECT_EQ(probe("get", kDeepl), "VALUE=");

  // The settings remember that a key went into the store, never the key.
  secrets.set_secret("translate.template.abc.llm_key", "sk-other-2");
  ASSERT_TRUE(settings.save_config());
  EXPECT_NE(sonara::testing::read_file(dir / "config.toml").find("translate.template.abc.llm_key"), std::string::npos);
  EXPECT_EQ(sonara::testing::read_file(dir / "config.toml").find("sk-other"), std::string::npos);
  EXPECT_TRUE(secrets.read_secret("translate.template.abc.llm_key").value.has_value());

  secrets.delete_secret(kDeepl);
  secrets.delete_secret("translate.template.abc.llm_key");
  secrets.delete_secret("translate.template.abc.llm_key");  // a missing item is no error
  // Nothing is left to fall back on: the clear-text key went when the first set_secret was saved,
  // so deleting the stored item does not bring clear-old-key back.
  EXPECT_EQ(secrets.get_secret(kDeepl), std::nullopt);
  EXPECT_EQ(probe("get", kDeepl), "NONE");
  EXPECT_EQ(probe("get", "translate.template.abc.llm_key"), "NONE");
}

TEST_F(SecretServiceTest, NoReachableStoreFailsTheSaveWithoutTheKey) {
  sonara::testing::TempDir dir;
  // Only the child gets this address, which names a socket that does not exist. The parent keeps
  // the working bus, so the final probe can ask the real keyring.
  const std::string answer =
      probe("set", kDeepl, "sk-never-stored",
            {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}});
  EXPECT_EQ(answer.rfind("ERROR=无法访问系统凭据存储: ", 0), 0u) << answer;
  EXPECT_EQ(answer.find("sk-never-stored"), std::string::npos);
  // What the user reads: one Chinese sentence naming what is needed, without
  // the bus's English text.
  const std::string notice = answer.substr(answer.find("|NOTICE=") + 8);
  EXPECT_EQ(notice, credential_store_notice(Platform::kLinux));
  EXPECT_NE(notice.find("gnome-keyring"), std::string::npos);
  // Holds only if no earlier test leaves this item behind; the test above deletes its own.
  EXPECT_EQ(probe("get", kDeepl), "NONE");
}

}  // namespace
}  // namespace sonara::gui

// The Secret Service under the desktop session's keyring, and a private locked one.
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <filesystem>
#include <future>
#include <map>
#include <fstream>
#include <sstream>
#include <string>

#include "clipboard_core/random.hpp"
#include "desktop_support.hpp"
#include "keyring_items.hpp"
#include "platform_services/client_rules.hpp"
#include "platform_services/keychain.hpp"
#include "secret_service_store.hpp"

namespace platform_services {
namespace {

namespace fs = std::filesystem;
using desktop_support::Child;
using desktop_support::remove_item;
using desktop_support::TempDir;
using linux_os::SecretServiceStore;

// A new UUID keeps the account apart from items that other tests or earlier runs left in the
// session's keyring.
std::string fresh_account(const std::string& what) { return what + "-" + clipboard_core::new_uuid_v4(); }

// The array reference accepts exactly 32 bytes. The high half of a byte comes first, so 0x5A gives
// "5a", the same form as `stored_key_hex` and comparable with it.
std::string hex_of(const std::uint8_t (&key)[32]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : key) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

TEST(SecretServiceKeys, CreatedOnFirstUseThenTheSame32Bytes) {
  TempDir data;
  auto account = client_rules::database_account(data.path());
  ASSERT_TRUE(account);
  // Clears whatever the keyring may hold under this account, so that the first load has to create
  // the key.
  remove_item(*account);

  SecretServiceStore store;
  std::uint8_t first[32] = {}, second[32] = {};
  ASSERT_EQ(load_key_into(store, account->c_str(), client_rules::database_exists(data.path()), first), 0);
  EXPECT_EQ(desktop_support::stored_key_hex(*account), hex_of(first)) << "stored as 32 binary bytes";

  // With this file present the load may no longer create a key, so a second success means that the
  // stored one was found.
  std::ofstream(data.path() + "/history.sqlite3") << "sealed";
  ASSERT_EQ(load_key_into(store, account->c_str(), client_rules::database_exists(data.path()), second), 0);
  EXPECT_EQ(hex_of(first), hex_of(second));
  remove_item(*account);
}

TEST(SecretServiceKeys, ItemRemovedWithTheDatabasePresentCreatesNothing) {
  TempDir data;
  auto account = client_rules::database_account(data.path());
  ASSERT_TRUE(account);
  SecretServiceStore store;
  std::uint8_t key[32] = {};
  // Passing 0 for the database lets this load create the key. The database file then appears and
  // the item goes, which leaves a database whose key is lost.
  ASSERT_EQ(load_key_into(store, account->c_str(), 0, key), 0);
  std::ofstream(data.path() + "/history.sqlite3") << "sealed";
  remove_item(*account);

  const std::int32_t code = load_key_into(store, account->c_str(), client_rules::database_exists(data.path()), key);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(client_rules::database_key_sentence(code), "已有数据库缺少对应的密钥环密钥，已拒绝创建替代密钥");
  EXPECT_EQ(desktop_support::stored_key_hex(*account), std::nullopt) << "no replacement key";
  // Asks the store under test as well, so the item's absence is confirmed by both ways of reading
  // the keyring.
  EXPECT_EQ(store.find(*account).status, kStatusItemNotFound);
}

TEST(SecretServiceKeys, ValuesOfAnotherLengthAreInvalid) {
  SecretServiceStore store;
  // One length well below 32 and the two next to it, so a check for "at least 32" or "at most 32"
  // would fail here.
  for (std::size_t length : {16u, 31u, 33u}) {
    const std::string account = fresh_account("short");
    // Binary values with a NUL inside survive the round trip.
    std::string value(length, '\x7f');
    // Code that took the value for a C string would stop here and report 3 bytes; the size check
    // below would notice.
    value[3] = '\0';
    std::string error;
    ASSERT_TRUE(desktop_support::store_raw_item(account, value, &error)) << error;
    std::uint8_t key[32] = {};
    EXPECT_EQ(load_key_into(store, account.c_str(), 0, key), 2) << length;
    EXPECT_EQ(store.find(account).value.size(), length);
    remove_item(account);
  }
}

TEST(SecretServiceKeys, TwoProcessesStartingAtOnceGetOneKey) {
  const std::string account = fresh_account("race");
  // Both start before either has stored anything; the lock file lets one create.
  auto a = std::async(std::launch::async, [&] { return desktop_support::run({QN_KEYCHAIN_PROBE, account, "0"}); });
  // `launch::async` gives both calls a thread of their own. With a deferred launch the second
  // probe would not start until the first had ended, and there would be no race.
  auto b = std::async(std::launch::async, [&] { return desktop_support::run({QN_KEYCHAIN_PROBE, account, "0"}); });
  const auto ra = a.get(), rb = b.get();
  // The probe prints the code, a space and the key in hex. "0 " is success, while a failure such
  // as "-25308 -" starts differently.
  ASSERT_EQ(ra.output.substr(0, 2), "0 ") << ra.output;
  ASSERT_EQ(rb.output.substr(0, 2), "0 ") << rb.output;
  EXPECT_EQ(ra.output, rb.output);
  // Two equal answers could still differ from what was kept, so the printed key is also compared
  // with the stored item. A missing item becomes "?" and cannot match.
  EXPECT_EQ("0 " + desktop_support::stored_key_hex(account).value_or("?") + "\n", ra.output);
  remove_item(account);
}

// A session bus of our own, in its own directory.
class PrivateBus {
 public:
  // The configuration file must exist before the daemon starts. It names no service directories,
  // so the bus cannot start a keyring on demand, and the secrets name has an owner only when a
  // test starts one. `--nofork` keeps the daemon in the process that `daemon_` holds, so stopping
  // the handle stops the bus.
  PrivateBus() {
    std::ofstream(root_.path() + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << root_.path()
        << "/bus</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    address_ = "unix:path=" + root_.path() + "/bus";
    daemon_ = Child({"dbus-daemon", "--config-file=" + root_.path() + "/bus.conf", "--nofork", "--nopidfile"});
    // The daemon needs a moment to create its socket, so connecting is retried until it works or
    // the wait times out. The connection that succeeds is kept for `owned`.
    started_ = desktop_support::wait_until([&] { return connect(); });
  }
  ~PrivateBus() {
    if (connection_ != nullptr) g_object_unref(connection_);
    daemon_.stop();
  }

  bool started() const { return started_; }
  const std::string& address() const { return address_; }
  const std::string& dir() const { return root_.path(); }

  // Call this only after `started()` has answered true, because it needs the connection. The
  // question goes to the bus daemon itself, and a call without a reply counts as not owned.
  bool owned(const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

 private:
  bool connect() {
    // The message bus flag makes GDBus send the Hello call, which a bus requires before it accepts
    // others.
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    return connection_ != nullptr;
  }

  // Declared first and therefore destroyed last: the directory holding the socket and
  // configuration outlives the daemon that uses them.
  TempDir root_;
  std::string address_;
  Child daemon_;
  GDBusConnection* connection_ = nullptr;
  bool started_ = false;
};

// A keyring daemon on a private bus whose login keyring is created unlocked once and then
// served locked by a second daemon.
class LockedKeyring : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.started()) << "private bus did not start";
    for (const char* dir : {"/home", "/data", "/run"}) fs::create_directories(bus_.dir() + dir);
    // A runtime directory is expected to be open to its owner alone, and `create_directories`
    // would leave the usual wider permissions.
    fs::permissions(bus_.dir() + "/run", fs::perms::owner_all);
    // The keyring daemon and the probe both get these values, so they meet on the private bus and
    // keep their files in its directory, away from the user's own keyring. The empty DISPLAY
    // removes the variable, leaving no X display for an unlock prompt.
    env_ = {{"HOME", bus_.dir() + "/home"},
            {"XDG_DATA_HOME", bus_.dir() + "/data"},
            {"XDG_RUNTIME_DIR", bus_.dir() + "/run"},
            {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
            {"DISPLAY", ""}};
  }

  // Runs even when a fatal assertion ends the test early, and stops the keyring while its bus is
  // still up.
  void TearDown() override { keyring_.stop(); }

  // With `--unlock` the daemon reads a password from its standard input and creates or unlocks the
  // login keyring with it. Without it the existing keyring stays locked. Returning before the
  // secrets name is owned would let a probe find no service at all.
  void start_keyring(bool unlock) {
    std::vector<std::string> argv{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    if (unlock) argv.emplace_back("--unlock");
    keyring_ = Child(argv, env_, unlock ? "locked-test" : "");
    ASSERT_TRUE(desktop_support::wait_until([&] { return bus_.owned("org.freedesktop.secrets"); }))
        << "keyring did not start";
  }

  // Waits for the name to be released; otherwise the next `start_keyring` could take the old owner
  // for the new daemon.
  void stop_keyring() {
    keyring_.stop();
    ASSERT_TRUE(desktop_support::wait_until([&] { return !bus_.owned("org.freedesktop.secrets"); }));
  }

  // A separate process is used because the bus address comes from the environment. The answer is
  // the probe's whole line, with "-" in place of the key on failure.
  std::string probe(const std::string& account, bool exists) {
    return desktop_support::run({QN_KEYCHAIN_PROBE, account, exists ? "1" : "0"}, env_).output;
  }

  PrivateBus bus_;
  std::map<std::string, std::string> env_;
  Child keyring_;
};

TEST_F(LockedKeyring, AnswersTheLockedStatusAndCreatesNothing) {
  start_keyring(true);
  // The first daemon is unlocked so that a real item exists to be hidden by the second, locked
  // one.
  const std::string created = probe("locked-existing", false);
  ASSERT_EQ(created.substr(0, 2), "0 ") << created;
  stop_keyring();

  const std::string keyring_file = bus_.dir() + "/data/keyrings/login.keyring";
  const std::string before = desktop_support::read_file(keyring_file);
  // An empty `before` would let the final comparison pass without a keyring ever having been
  // written.
  ASSERT_FALSE(before.empty());

  start_keyring(false);
  EXPECT_EQ(probe("locked-existing", false), "-25308 -\n") << "a locked item is not an absent one";
  EXPECT_EQ(probe("locked-existing", true), "-25308 -\n");
  EXPECT_EQ(probe("locked-new", false), "-25308 -\n") << "no key is stored into a locked collection";
  EXPECT_EQ(probe("locked-new", true), "-25308 -\n") << "a locked collection may hide the item";
  stop_keyring();
  // Read after the daemon has ended, so anything it wrote on its way out would show as a
  // difference.
  EXPECT_EQ(desktop_support::read_file(keyring_file), before) << "the keyring is unchanged";
}

TEST(SecretServiceKeys, NoSecretServiceOnTheBus) {
  PrivateBus bus;
  ASSERT_TRUE(bus.started());
  auto result = desktop_support::run({QN_KEYCHAIN_PROBE, "nobody", "0"},
                                     {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"XDG_RUNTIME_DIR", bus.dir()}});
  EXPECT_EQ(result.output, "-25291 -\n");
}

}  // namespace
}  // namespace platform_services

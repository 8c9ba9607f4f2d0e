// The secret-service keychain against a real gnome-keyring daemon on a
// private session bus that this program starts. The identity tests cover
// the callers' scenarios on the in-memory keychain.

#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/keychain.hpp"
#include "platform/secret_schema.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

using namespace korvexa;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kService = "com.orbimsoft.korvexa.test";
constexpr std::string_view kAccount = "device-identity";

bool on_path(const char* program) {
  const char* path = getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

pid_t spawn(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  // The daemons' warnings (no prompter, no display) are expected here.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// A bus that starts no services on demand: a secret service is present only
// while a test runs one.
constexpr std::string_view kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// One private session bus for the whole program: GLib keeps its session-bus
// connection for the life of the process.
class PrivateBus : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!on_path("dbus-daemon") || !on_path("gnome-keyring-daemon")) return;
    const auto config = dir_ / "bus.conf";
    if (FILE* f = std::fopen(config.c_str(), "w")) {
      std::fwrite(kBusConfig.data(), 1, kBusConfig.size(), f);
      std::fclose(f);
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nosyslog",
                  "--print-address=1"},
                 -1, out[1]);
    close(out[1]);
    std::string address;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
      address += c;
    close(out[0]);
    if (pid_ <= 0 || address.empty()) return;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ready_ = true;
  }
  void TearDown() override { stop(pid_); }

  static bool ready() { return ready_; }

 private:
  test::TempDir dir_;
  pid_t pid_ = -1;
  static inline bool ready_ = false;
};

const auto* const kBus = ::testing::AddGlobalTestEnvironment(new PrivateBus);

bool name_has_owner(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
      nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// A fresh gnome-keyring for each test, its login keyring created and unlocked.
class SecretServiceKeychain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateBus::ready()) GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon not installed";
    std::filesystem::create_directories(home_ / "run");
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    daemon_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                    in[0], -1);
    close(in[0]);
    ASSERT_EQ(write(in[1], "password", 8), 8);
    close(in[1]);
    ASSERT_GT(daemon_, 0);
    for (int i = 0; i < 200 && !name_has_owner("org.freedesktop.secrets"); ++i) {
      std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(name_has_owner("org.freedesktop.secrets"));
  }
  void TearDown() override {
    stop(daemon_);
    for (int i = 0; i < 200 && name_has_owner("org.freedesktop.secrets"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }

  // Locks every collection of the service, as a screen lock or a logout does.
  static void lock_all() {
    SecretService* svc = secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, nullptr);
    ASSERT_NE(svc, nullptr);
    GList* collections = secret_service_get_collections(svc);
    GError* error = nullptr;
    secret_service_lock_sync(svc, collections, nullptr, nullptr, &error);
    EXPECT_EQ(error, nullptr) << error->message;
    if (error != nullptr) g_error_free(error);
    g_list_free_full(collections, g_object_unref);
    g_object_unref(svc);
  }

  test::TempDir home_;
  pid_t daemon_ = -1;
};

TEST_F(SecretServiceKeychain, StoresReadsAndReplacesBinarySecrets) {
  auto keychain = platform::secret_service_keychain();
  auto absent = keychain->read(kService, kAccount);
  ASSERT_TRUE(absent.has_value()) << absent.error().code;
  EXPECT_FALSE(absent->has_value());

  std::vector<std::uint8_t> secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i)
    secret[i] = static_cast<std::uint8_t>(i * 37);
  secret[5] = 0;  // binary, not text
  ASSERT_TRUE(keychain->store(kService, kAccount, secret).has_value());

  // A second keychain object, as a later start of the program would make.
  auto later = platform::secret_service_keychain();
  auto read = later->read(kService, kAccount);
  ASSERT_TRUE(read.has_value()) << read.error().code;
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(std::vector<std::uint8_t>((*read)->begin(), (*read)->end()), secret);

  secret[0] ^= 0xff;
  ASSERT_TRUE(later->store(kService, kAccount, secret).has_value());
  read = later->read(kService, kAccount);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(std::vector<std::uint8_t>((*read)->begin(), (*read)->end()), secret);

  // Another account of the same service is a different item.
  auto other = later->read(kService, "other-account");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_value());
}

// libsecret's own lookup answers "nothing" for an item in a locked keyring;
// taken as "no such item", that would make a caller replace the stored
// identity with a new one.
TEST_F(SecretServiceKeychain, LockedKeyringIsAFailureNotAnAbsentItem) {
  const std::vector<std::uint8_t> secret(32, 7);
  {
    auto keychain = platform::secret_service_keychain();
    ASSERT_TRUE(keychain->store(kService, kAccount, secret).has_value());
  }
  lock_all();

  // What libsecret's own lookup makes of it: nothing, and no error.
  GError* error = nullptr;
  gchar* looked_up = secret_password_lookup_sync(&platform::keychain_schema(), nullptr, &error,
                                                 "service", std::string(kService).c_str(),
                                                 "account", std::string(kAccount).c_str(), nullptr);
  EXPECT_EQ(looked_up, nullptr);
  EXPECT_EQ(error, nullptr);
  if (error != nullptr) g_error_free(error);
  secret_password_free(looked_up);

  auto keychain = platform::secret_service_keychain();
  const auto stored = keychain->read(kService, kAccount);
  ASSERT_FALSE(stored.has_value());
  EXPECT_NE(stored.error().code.find("locked"), std::string::npos) << stored.error().code;

  // Nor can a locked keyring vouch that an item is absent.
  const auto missing = keychain->read(kService, "other-account");
  EXPECT_FALSE(missing.has_value());
  EXPECT_FALSE(keychain->store(kService, "other-account", secret).has_value());
}

TEST(SecretServiceKeychainWithoutService, AbsentServiceIsAFailure) {
  if (!PrivateBus::ready()) GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon not installed";
  ASSERT_FALSE(name_has_owner("org.freedesktop.secrets"));
  auto keychain = platform::secret_service_keychain();
  const auto read = keychain->read(kService, kAccount);
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().code.find("unavailable"), std::string::npos) << read.error().code;
  EXPECT_FALSE(keychain->store(kService, kAccount, std::vector<std::uint8_t>(32)).has_value());
}

}  // namespace

// Runs against a real Secret Service: the test executable is started inside
// tests/support/with-keyring (a private D-Bus session with gnome-keyring).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define ZELMORANT_HEAP_FROM_ASAN 1
#endif
#endif

#include "common/runtime.hpp"
#include "common/uuid.hpp"
#include "credentials/credentials.hpp"
#include "lib/secret/service.hpp"
#include "support/keyring.hpp"

namespace zelmorant::credentials {
namespace {

using namespace std::chrono_literals;

template <class T>
T run(runtime::Task<T> task) {
    static runtime::Runtime rt(2);
    return rt.block_on(std::move(task));
}

TEST(SecretServiceStore, StoreReplaceReadDelete) {
    install_store(make_secret_service_store());
    const std::string account = "adapter:" + new_uuid_text();

    auto absent = run(get_optional(account));
    ASSERT_TRUE(absent.has_value()) << absent.error().chain_text();
    EXPECT_FALSE(absent->has_value());

    ASSERT_TRUE(run(set(account, "value-1"))) << "store failed";
    ASSERT_TRUE(run(set(account, "value-2 ñ")));
    auto read = run(get(account));
    ASSERT_TRUE(read.has_value()) << read.error().chain_text();
    EXPECT_EQ(*read, "value-2 ñ");

    // another account under the same service is a different entry
    const std::string other = "station:" + new_uuid_text();
    ASSERT_TRUE(run(set(other, "station-key")));
    EXPECT_EQ(run(get(account)).value(), "value-2 ñ");

    ASSERT_TRUE(run(delete_(account)));
    EXPECT_FALSE(run(get_optional(account)).value().has_value());
    auto again = run(delete_(account));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "secure store delete failed");
    EXPECT_EQ(get_blocking(other).value(), "station-key");
    install_store(nullptr);
}

// Heap bytes in use by the process (the sanitizer's allocator replaces
// malloc's in an asan build).
std::size_t heap_in_use() {
#ifdef ZELMORANT_HEAP_FROM_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return ::mallinfo2().uordblks;
#endif
}

// A read is made on every cloud call, several at once from pool threads:
// the heap and the pool stay bounded (a kilobyte kept per read would add
// megabytes here).
TEST(SecretServiceStore, ManyReadsFromManyThreadsKeepMemoryBounded) {
    install_store(make_secret_service_store());
    const std::string account = "station:" + new_uuid_text();
    ASSERT_TRUE(set_blocking(account, "station-key"));
    constexpr int kConcurrent = 8;
    auto round = [&] {
        std::vector<runtime::Task<Result<std::string>>> reads;
        reads.reserve(kConcurrent);
        for (int i = 0; i < kConcurrent; ++i) reads.push_back(get(account));
        auto values = run(runtime::gather<Result<std::string>>(
            std::move(reads), [](const std::exception_ptr&) -> Result<std::string> { return fail(Error("threw")); }));
        for (auto& v : values) ASSERT_EQ(v.value_or("failed"), "station-key");
    };
    for (int i = 0; i < 60; ++i) round();
    const std::size_t before = heap_in_use();
    for (int i = 0; i < 250; ++i) round();
    const std::size_t after = heap_in_use();
    const long long growth = static_cast<long long>(after) - static_cast<long long>(before);
    RecordProperty("heap_growth_bytes", std::to_string(growth));
    EXPECT_LT(growth, 256 * 1024) << "heap grew by " << growth << " bytes over 2000 reads";
    EXPECT_LE(runtime::BlockingPool::instance().thread_count(), 4u * kConcurrent);
    ASSERT_TRUE(delete_blocking(account));
    install_store(nullptr);
}

// Runs a shell command; true when it exits with 0.
bool shell(const std::string& command) {
    return std::system(command.c_str()) == 0;  // NOLINT(concurrency-mt-unsafe): the test starts no other thread then
}

// A locked collection is a failure of every operation that says so, never
// an absent entry; nothing in it changes. Only an account that no item
// matches reads as absent. No display: the write's unlock prompt cannot
// appear, as when it is dismissed.
TEST(SecretServiceStore, ALockedCollectionFailsEveryOperationAndChangesNothing) {
    install_store(make_secret_service_store());
    const std::string kept = "adapter:" + new_uuid_text();
    const std::string missing = "adapter:" + new_uuid_text();
    ASSERT_TRUE(set_blocking(kept, "kept"));
    ASSERT_EQ(get_blocking(kept).value_or(""), "kept");
    ASSERT_EQ(testing::lock_keyring(), "");

    struct Case {
        const char* name;
        std::function<Error()> call;
        const char* context;
    };
    const std::vector<Case> cases = {
        {"get_optional", [&] { return run(get_optional(kept)).error(); }, "secure store read failed"},
        {"get", [&] { return run(get(kept)).error(); }, "secure store read failed"},
        {"get_optional_blocking", [&] { return get_optional_blocking(kept).error(); }, "secure store read failed"},
        {"set over", [&] { return run(set(kept, "other")).error(); }, "secure store write failed"},
        {"set new", [&] { return run(set(missing, "new")).error(); }, "secure store write failed"},
        {"delete", [&] { return run(delete_(kept)).error(); }, "secure store delete failed"},
    };
    for (const auto& c : cases) {
        const Error e = c.call();
        EXPECT_EQ(e.message(), c.context) << c.name;
        EXPECT_NE(e.chain_text().find("secure store locked"), std::string::npos) << c.name << ": " << e.chain_text();
        EXPECT_TRUE(is_locked(e)) << c.name;
    }
    auto absent = run(get_optional(missing));
    ASSERT_TRUE(absent) << absent.error().chain_text();
    EXPECT_FALSE(absent->has_value());

    ASSERT_EQ(testing::unlock_keyring(), "");
    EXPECT_EQ(get_blocking(kept).value_or("failed"), "kept");
    EXPECT_FALSE(get_optional_blocking(missing).value_or("failed").has_value());
    EXPECT_TRUE(delete_blocking(kept));
    install_store(nullptr);
}

// The process that owns the Secret Service's name on the session bus.
pid_t secret_service_pid() {
    FILE* pipe = ::popen(
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets",
        "r");
    if (!pipe) return -1;
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    unsigned pid = 0;
    if (!read || std::sscanf(line, "(uint32 %u,)", &pid) != 1) return -1;
    return static_cast<pid_t>(pid);
}

TEST(SecretServiceStore, AStoppedDaemonFailsTheCallWithinItsBound) {
    install_store(make_secret_service_store());
    const std::string account = "adapter:" + new_uuid_text();
    ASSERT_TRUE(set_blocking(account, "kept"));
    const pid_t daemon = secret_service_pid();
    ASSERT_GT(daemon, 0);

    set_call_limit(1s);
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    auto read = run(get(account));
    auto stored = run(set(account, "other"));
    ::kill(daemon, SIGCONT);
    set_call_limit(kCallLimit);

    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "secure store read failed");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(), "secure store write failed");
    // Running again, the store answers as before. The abandoned write may
    // still land once the daemon runs.
    auto after = run(get(account));
    ASSERT_TRUE(after) << after.error().chain_text();
    EXPECT_TRUE(*after == "kept" || *after == "other") << *after;
    ASSERT_TRUE(run(delete_(account)));
    install_store(nullptr);
}

bool service_has_owner() {
    return shell(
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true");
}

// The path of the one item of the station's schema with these attributes.
std::string item_path(const std::string& account) {
    const secret::Schema schema{"com.zelmorant.station.Credential", {"service", "account"}};
    auto paths = secret::search_items(schema, {{"service", std::string(kService)}, {"account", account}});
    if (!paths || paths->unlocked.size() != 1) return {};
    return paths->unlocked.front();
}

// A read finds its item again once the service reported a change made by
// another client: an item whose attributes now name another account, or
// one deleted, is not read through the path an earlier read found.
TEST(SecretServiceStore, AReadFollowsChangesMadeByOtherClients) {
    install_store(make_secret_service_store());
    const std::string account = "adapter:" + new_uuid_text();
    const std::string moved = "adapter:" + new_uuid_text();
    ASSERT_TRUE(set_blocking(account, "one"));
    ASSERT_EQ(get_blocking(account).value_or("failed"), "one");
    ASSERT_EQ(get_blocking(account).value_or("failed"), "one");

    const std::string path = item_path(account);
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(shell("gdbus call --session --dest org.freedesktop.secrets --object-path " + path +
                      " --method org.freedesktop.DBus.Properties.Set org.freedesktop.Secret.Item Attributes "
                      "\"<{'service': 'com.zelmorant.station', 'account': '" +
                      moved + "', 'xdg:schema': 'com.zelmorant.station.Credential'}>\" >/dev/null"));
    auto gone = get_optional_blocking(account);
    ASSERT_TRUE(gone) << gone.error().chain_text();
    EXPECT_FALSE(gone->has_value());
    EXPECT_EQ(get_blocking(moved).value_or("failed"), "one");

    ASSERT_TRUE(shell("secret-tool clear service com.zelmorant.station account " + moved));
    auto deleted = get_optional_blocking(moved);
    ASSERT_TRUE(deleted) << deleted.error().chain_text();
    EXPECT_FALSE(deleted->has_value());
    install_store(nullptr);
}

// A second client of the service on its own bus connection, moving one
// item between two accounts: (A, "a") -> (B, "a") -> (B, "b") -> (B, "a") ->
// (A, "a"). Account A never holds "b". The item lives in the service's
// session collection, kept in memory, so that many rounds take little time.
class ItemMover {
public:
    ItemMover() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address)
            bus_ = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
        g_free(address);
        if (error) g_error_free(error);
        if (!bus_) return;
        GVariant* opened = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")));
        if (!opened) return;
        GVariant* output = nullptr;
        const gchar* session = nullptr;
        g_variant_get(opened, "(v&o)", &output, &session);
        session_ = session;
        g_variant_unref(output);
        g_variant_unref(opened);
    }
    ~ItemMover() {
        if (bus_) g_object_unref(bus_);
    }
    ItemMover(const ItemMover&) = delete;
    ItemMover& operator=(const ItemMover&) = delete;

    bool ready() const { return !session_.empty(); }

    // Creates the item (A, "a").
    bool create(const std::string& account) {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                              g_variant_new_string("moved item"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes", attributes_of(account));
        GVariant* created =
            call("/org/freedesktop/secrets/collection/session", "org.freedesktop.Secret.Collection", "CreateItem",
                 g_variant_new("(@a{sv}@(oayays)b)", g_variant_builder_end(&properties), secret_of("a"), TRUE));
        if (!created) return false;
        const gchar* item = nullptr;
        const gchar* prompt = nullptr;
        g_variant_get(created, "(&o&o)", &item, &prompt);
        path_ = item;
        g_variant_unref(created);
        return true;
    }

    bool round(const std::string& a, const std::string& b) {
        return attributes(b) && secret("b") && secret("a") && attributes(a);
    }

    // Deletes the item and creates it again under `account`.
    bool recreate(const std::string& account) {
        return done(call(path_.c_str(), "org.freedesktop.Secret.Item", "Delete", nullptr)) && create(account);
    }

private:
    GVariant* call(const char* path, const char* interface, const char* method, GVariant* args) {
        return g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", path, interface, method, args, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    }
    bool done(GVariant* reply) {
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    }
    static GVariant* attributes_of(const std::string& account) {
        GVariantBuilder map;
        g_variant_builder_init(&map, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&map, "{ss}", "service", std::string(kService).c_str());
        g_variant_builder_add(&map, "{ss}", "account", account.c_str());
        g_variant_builder_add(&map, "{ss}", "xdg:schema", "com.zelmorant.station.Credential");
        return g_variant_builder_end(&map);
    }
    GVariant* secret_of(const std::string& value) {
        return g_variant_new(
            "(o@ay@ays)", session_.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1), "text/plain");
    }
    bool attributes(const std::string& account) {
        return done(call(path_.c_str(), "org.freedesktop.DBus.Properties", "Set",
                         g_variant_new("(ssv)", "org.freedesktop.Secret.Item", "Attributes", attributes_of(account))));
    }
    bool secret(const std::string& value) {
        return done(call(path_.c_str(), "org.freedesktop.Secret.Item", "SetSecret",
                         g_variant_new("(@(oayays))", secret_of(value))));
    }

    std::string path_;
    GDBusConnection* bus_ = nullptr;
    std::string session_;
};

// While another client moves an item between two accounts, a read of one
// account never returns the secret the item held under the other.
TEST(SecretServiceStore, AReadNeverReturnsTheSecretOfAnItemMovedMeanwhile) {
    constexpr int kRounds = 3000;
    install_store(make_secret_service_store());
    const std::string a = "adapter:" + new_uuid_text();
    const std::string b = "adapter:" + new_uuid_text();
    ItemMover mover;
    ASSERT_TRUE(mover.ready());
    ASSERT_TRUE(mover.create(a));
    ASSERT_EQ(get_blocking(a).value_or("failed"), "a");

    std::atomic<bool> moving{true};
    std::atomic<int> rounds{0};
    std::thread other([&] {
        for (int i = 0; i < kRounds && mover.round(a, b); ++i) ++rounds;
        moving = false;
    });
    int right = 0;
    int wrong = 0;
    while (moving) {
        auto read = get_optional_blocking(a);
        if (!read || !read->has_value()) continue;
        if (**read == "a")
            ++right;
        else
            ++wrong;
    }
    other.join();
    EXPECT_EQ(rounds, kRounds);
    EXPECT_EQ(wrong, 0) << "of " << right + wrong << " reads";
    EXPECT_GT(right, 0);
    install_store(nullptr);
}

// While another client deletes the item and creates it again, a read finds
// it, finds nothing, or gives up on a service that keeps changing: it never
// reports the keyring locked.
TEST(SecretServiceStore, AReadOfAnItemDeletedMeanwhileIsNeverReportedLocked) {
    constexpr int kRounds = 2000;
    install_store(make_secret_service_store());
    const std::string a = "adapter:" + new_uuid_text();
    ItemMover mover;
    ASSERT_TRUE(mover.ready());
    ASSERT_TRUE(mover.create(a));

    std::atomic<bool> running{true};
    std::atomic<int> rounds{0};
    std::thread other([&] {
        for (int i = 0; i < kRounds && mover.recreate(a); ++i) ++rounds;
        running = false;
    });
    int reads = 0;
    int found = 0;
    std::vector<std::string> locked;
    // Reads go on past the last round until one found the item (there again
    // once the other client stops), however few the rounds left room for.
    while (running || (found == 0 && reads < 100000)) {
        auto read = get_optional_blocking(a);
        ++reads;
        if (read && read->has_value())
            ++found;
        else if (!read && is_locked(read.error()))
            locked.push_back(read.error().chain_text());
    }
    other.join();
    EXPECT_EQ(rounds, kRounds);
    EXPECT_TRUE(locked.empty()) << locked.size() << " of " << reads
                                << " reads failed as locked, the first: " << locked.front();
    EXPECT_GT(found, 0);
    install_store(nullptr);
}

// Waits up to 10 s for the bus name to have an owner (or none).
bool wait_for_owner(bool wanted) {
    for (int i = 0; i < 500; ++i) {
        if (service_has_owner() == wanted) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The key store's session lives on the daemon that opened it: after the
// daemon restarts, the next read opens a new one.
TEST(SecretServiceStore, AReadAfterTheDaemonRestartedOpensANewSession) {
    install_store(make_secret_service_store());
    const std::string account = "station:" + new_uuid_text();
    ASSERT_TRUE(set_blocking(account, "kept"));
    ASSERT_EQ(get_blocking(account).value_or("failed"), "kept");

    const pid_t daemon = secret_service_pid();
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    ASSERT_TRUE(wait_for_owner(false));
    // The keyring on disk, unlocked with tests/support/with-keyring's password.
    ASSERT_TRUE(
        shell("printf %s throwaway-test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null"));
    ASSERT_TRUE(wait_for_owner(true));
    ASSERT_NE(secret_service_pid(), daemon);
    // libsecret's proxy learns the new owner from the bus's signal, handled
    // by the default main context as the station's main loop does. A call
    // on the process's bus connection first: its reply comes after the
    // signal.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    GVariant* owner = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", "org.freedesktop.secrets"), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(owner, nullptr);
    g_variant_unref(owner);
    g_object_unref(bus);
    while (g_main_context_iteration(nullptr, FALSE) != FALSE) {}

    auto read = get_blocking(account);
    ASSERT_TRUE(read) << read.error().chain_text();
    EXPECT_EQ(*read, "kept");
    auto stored = set_blocking(account, "after");
    EXPECT_TRUE(stored) << stored.error().chain_text();
    EXPECT_EQ(get_blocking(account).value_or("failed"), stored ? "after" : "kept");
    EXPECT_TRUE(delete_blocking(account));
    install_store(nullptr);
}

// A write after the keyring's service restarted, with or without a read
// before it (the read opens the key store's own session on the new
// service): libsecret's session died with the old service, and the write
// goes through over a new one, replacing the item.
TEST(SecretServiceStore, AWriteAfterTheServiceRestartedGoesThrough) {
    for (const bool read_before : {false, true}) {
        SCOPED_TRACE(read_before ? "a read before the write" : "no read before the write");
        install_store(make_secret_service_store());
        const std::string account = "station:" + new_uuid_text();
        ASSERT_TRUE(set_blocking(account, "before"));
        ASSERT_EQ(testing::restart_keyring(true), "");
        if (read_before) ASSERT_EQ(get_blocking(account).value_or("failed"), "before");
        auto stored = set_blocking(account, "after");
        ASSERT_TRUE(stored) << stored.error().chain_text();
        EXPECT_EQ(get_blocking(account).value_or("failed"), "after");
        const secret::Schema schema{"com.zelmorant.station.Credential", {"service", "account"}};
        auto paths = secret::search_items(schema, {{"service", std::string(kService)}, {"account", account}});
        ASSERT_TRUE(paths) << paths.error().chain_text();
        EXPECT_EQ(paths->unlocked.size(), 1u);
        EXPECT_TRUE(delete_blocking(account));
        install_store(nullptr);
    }
}

}  // namespace
}  // namespace zelmorant::credentials

// Runs against a real Secret Service: the test executable is started inside
// tests/support/with-keyring (a private D-Bus session with gnome-keyring).
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <string>

#include "common/runtime.hpp"
#include "common/uuid.hpp"
#include "credentials/credentials.hpp"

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

}  // namespace
}  // namespace zelmorant::credentials

// Runs against a real Secret Service: the test executable is started inside
// tests/support/with-keyring (a private D-Bus session with gnome-keyring).
#include <gtest/gtest.h>

#include "common/uuid.hpp"
#include "credentials/credentials.hpp"

namespace zelmorant::credentials {
namespace {

TEST(SecretServiceStore, StoreReplaceReadDelete) {
    install_store(make_secret_service_store());
    const std::string account = "adapter:" + new_uuid_text();

    auto absent = get_optional(account);
    ASSERT_TRUE(absent.has_value()) << absent.error().chain_text();
    EXPECT_FALSE(absent->has_value());

    ASSERT_TRUE(set(account, "value-1")) << "store failed";
    ASSERT_TRUE(set(account, "value-2 ñ"));
    auto read = get(account);
    ASSERT_TRUE(read.has_value()) << read.error().chain_text();
    EXPECT_EQ(*read, "value-2 ñ");

    // another account under the same service is a different entry
    const std::string other = "station:" + new_uuid_text();
    ASSERT_TRUE(set(other, "station-key"));
    EXPECT_EQ(get(account).value(), "value-2 ñ");

    ASSERT_TRUE(delete_(account));
    EXPECT_FALSE(get_optional(account).value().has_value());
    auto again = delete_(account);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "secure store delete failed");
    EXPECT_EQ(get(other).value(), "station-key");
    install_store(nullptr);
}

}  // namespace
}  // namespace zelmorant::credentials

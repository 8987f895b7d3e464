// Runs against a real Secret Service: the test executable is started inside
// tests/support/with-keyring (a private D-Bus session with gnome-keyring).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/uuid.hpp"
#include "lib/secret/change_watch.hpp"
#include "lib/secret/prompt.hpp"
#include "lib/secret/secret_reader.hpp"
#include "lib/secret/service.hpp"
#include "lib/secret/session.hpp"
#include "support/keyring.hpp"

namespace zelmorant::secret {
namespace {

const Schema kSchema{"com.zelmorant.station.Test", {"service", "account"}};

// A fresh item; removed at the end of the test.
class Item {
public:
    explicit Item(std::string_view value) : attributes_{{"service", "test"}, {"account", new_uuid_text()}} {
        EXPECT_TRUE(store(value));
        auto paths = search_items(kSchema, attributes_);
        EXPECT_TRUE(paths && paths->unlocked.size() == 1);
        if (paths && !paths->unlocked.empty()) path_ = paths->unlocked.front();
    }
    ~Item() { (void)clear_passwords(kSchema, attributes_); }
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

    Status store(std::string_view value) { return store_password(kSchema, attributes_, {}, "test item", value); }
    const Attributes& attributes() const { return attributes_; }
    const std::string& path() const { return path_; }

private:
    Attributes attributes_;
    std::string path_;
};

std::string text_of(const Result<std::optional<Secret>>& secret) {
    if (!secret) return "error: " + secret.error().chain_text();
    if (!*secret) return "none";
    auto text = password_of(**secret);
    return text ? *text : "error: " + text.error().chain_text();
}

// Closes a session on the service, as a client's Close does; the process's
// shared bus connection is the one the session was opened on.
void close_on_service(const std::string& session_path) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", session_path.c_str(),
                                                  "org.freedesktop.Secret.Session", "Close", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    EXPECT_NE(reply, nullptr) << (error ? error->message : "");
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
    g_object_unref(bus);
}

TEST(SecretService, StoreSearchClear) {
    Item item("first");
    ASSERT_TRUE(item.store("second ñ"));
    auto paths = search_items(kSchema, item.attributes());
    ASSERT_TRUE(paths) << paths.error().chain_text();
    ASSERT_EQ(paths->unlocked.size(), 1u);  // replaced, not added
    EXPECT_TRUE(paths->locked.empty());
    auto session = Session::open();
    ASSERT_TRUE(session) << session.error().chain_text();
    EXPECT_EQ(text_of((*session)->get_secret(paths->unlocked.front())), "second ñ");

    EXPECT_TRUE(clear_passwords(kSchema, item.attributes()).value());
    EXPECT_FALSE(clear_passwords(kSchema, item.attributes()).value());
    auto after = search_items(kSchema, item.attributes()).value();
    EXPECT_TRUE(after.unlocked.empty());
    EXPECT_TRUE(after.locked.empty());
}

// The items the service finds for these attributes as given, with no
// schema name added: the unlocked ones, then the locked ones.
std::pair<std::size_t, std::size_t> service_search(const Attributes& attributes) {
    GVariantBuilder match;
    g_variant_builder_init(&match, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [name, value] : attributes) g_variant_builder_add(&match, "{ss}", name.c_str(), value.c_str());
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    EXPECT_NE(bus, nullptr);
    if (!bus) return {};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
        g_variant_new("(a{ss})", &match), G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    g_object_unref(bus);
    EXPECT_NE(reply, nullptr);
    if (!reply) return {};
    GVariant* unlocked = g_variant_get_child_value(reply, 0);
    GVariant* locked = g_variant_get_child_value(reply, 1);
    const std::pair<std::size_t, std::size_t> found{g_variant_n_children(unlocked), g_variant_n_children(locked)};
    g_variant_unref(unlocked);
    g_variant_unref(locked);
    g_variant_unref(reply);
    return found;
}

// Stored items carry the schema's name, as they always did, so a search
// that matches it (an earlier version's) finds them; searches match the
// attributes alone, so an item without the name is found too.
TEST(SecretService, ItemsCarryTheSchemaNameAndSearchesMatchTheAttributesAlone) {
    Item item("kept");
    auto with_name = item.attributes();
    with_name.emplace_back("xdg:schema", kSchema.name);
    EXPECT_EQ(service_search(with_name), std::make_pair(std::size_t{1}, std::size_t{0}));

    const Attributes bare{{"service", "test"}, {"account", new_uuid_text()}};
    const std::string store = "printf bare | secret-tool store --label=Bare service test account " + bare[1].second;
    ASSERT_EQ(std::system(store.c_str()), 0);  // NOLINT(concurrency-mt-unsafe): a fixed command line of the test
    auto found = search_items(kSchema, bare);
    ASSERT_TRUE(found) << found.error().chain_text();
    EXPECT_EQ(found->unlocked.size(), 1u);
    EXPECT_TRUE(clear_passwords(kSchema, bare).value_or(false));
    EXPECT_EQ(service_search(bare), std::make_pair(std::size_t{0}, std::size_t{0}));
}

// Without a display the unlock prompt cannot be shown: Unlock answers at
// once with a prompt and the item still locked, and the prompt ends as
// dismissed (or its Prompt call fails). Once unlocked, Unlock answers
// without a prompt.
TEST(SecretService, UnlockingWithoutADisplayLeavesTheItemLocked) {
    Item item("kept");
    ASSERT_EQ(testing::lock_keyring(), "");
    auto locked = search_items(kSchema, item.attributes()).value();
    ASSERT_EQ(locked.locked.size(), 1u);
    auto reply = unlock(locked.locked);
    ASSERT_TRUE(reply) << reply.error().chain_text();
    EXPECT_TRUE(reply->unlocked.empty());
    ASSERT_TRUE(reply->prompt);

    std::mutex mutex;
    std::optional<bool> dismissed;
    ChangeWatch::instance().listen([&](const ServiceEvent& event) {
        std::lock_guard lock(mutex);
        if (event.kind == ServiceEvent::Kind::PromptCompleted && event.path == reply->prompt->path &&
            event.sender == reply->prompt->owner)
            dismissed = event.flag;
    });
    const auto ended = [&] {
        std::lock_guard lock(mutex);
        return dismissed.has_value();
    };
    if (show_prompt(*reply->prompt, std::chrono::seconds(5)))
        for (int i = 0; i < 500 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ChangeWatch::instance().listen({});
    if (ended()) {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(*dismissed);
    }
    EXPECT_EQ(search_items(kSchema, item.attributes()).value().locked.size(), 1u);

    ASSERT_EQ(testing::unlock_keyring(), "");
    auto again = unlock({item.path()});
    ASSERT_TRUE(again) << again.error().chain_text();
    EXPECT_EQ(again->unlocked, std::vector<std::string>{item.path()});
    EXPECT_FALSE(again->prompt);
}

// With no keyring the default alias names none; a collection's Locked is
// read from the service.
TEST(SecretService, TheDefaultCollectionAndItsLockedState) {
    auto collection = default_collection();
    ASSERT_TRUE(collection) << collection.error().chain_text();
    ASSERT_TRUE(*collection);
    EXPECT_EQ(collection_of(**collection), **collection);
    EXPECT_EQ(collection_of(**collection + "/12"), **collection);
    ASSERT_EQ(testing::lock_keyring(), "");
    EXPECT_EQ(collection_locked(**collection).value_or(false), true);
    ASSERT_EQ(testing::unlock_keyring(), "");
    EXPECT_EQ(collection_locked(**collection).value_or(true), false);
}

// Every plaintext length across three cipher blocks, and text that is not
// ASCII, comes back exactly over one encrypted session.
TEST(Session, ReadsSecretsOfEveryLengthOverTheEncryptedTransfer) {
    auto session = Session::open();
    ASSERT_TRUE(session) << session.error().chain_text();
    EXPECT_FALSE((*session)->path().empty());
    Item item("");
    for (std::size_t length = 0; length <= 48; ++length) {
        std::string value;
        for (std::size_t i = 0; i < length; ++i) value.push_back(static_cast<char>('a' + i % 26));
        ASSERT_TRUE(item.store(value));
        EXPECT_EQ(text_of((*session)->get_secret(item.path())), value) << length;
    }
    ASSERT_TRUE(item.store("clave ñandú €"));
    EXPECT_EQ(text_of((*session)->get_secret(item.path())), "clave ñandú €");
}

// Each session has a key of its own. Among this many, some shared secrets
// start with a zero byte (one in 256): their keys must agree with the
// service's too.
TEST(Session, EveryNewSessionAgreesOnItsKey) {
    Item item("station-key");
    for (int i = 0; i < 600; ++i) {
        auto session = Session::open();
        ASSERT_TRUE(session) << session.error().chain_text();
        ASSERT_EQ(text_of((*session)->get_secret(item.path())), "station-key") << "session " << i;
        (*session)->close();
    }
}

TEST(Session, AnItemThatIsGoneHasNoSecret) {
    auto session = Session::open();
    ASSERT_TRUE(session);
    std::string path;
    {
        Item item("gone");
        path = item.path();
    }
    EXPECT_EQ(text_of((*session)->get_secret(path)), "none");
    EXPECT_EQ(text_of((*session)->get_secret("not a path")), "error: invalid secret item path");
}

// The service hands over no secret of a locked item (what the key store
// reads as locked, never as absent), and refuses a store into the locked
// collection as locked: without a display its unlock prompt cannot appear.
TEST(Session, ALockedItemHandsNoSecretOverAndTakesNoNewOne) {
    Item item("kept");
    auto session = Session::open();
    ASSERT_TRUE(session);
    ASSERT_EQ(testing::lock_keyring(), "");
    auto secret = (*session)->get_secret(item.path());
    if (secret)
        EXPECT_FALSE(secret->has_value());
    else
        EXPECT_TRUE(is_locked(secret.error())) << secret.error().chain_text();
    auto stored = item.store("other");
    ASSERT_FALSE(stored);
    EXPECT_TRUE(is_locked(stored.error())) << stored.error().chain_text();
    ASSERT_EQ(testing::unlock_keyring(), "");
    EXPECT_EQ(text_of((*session)->get_secret(item.path())), "kept");
}

TEST(Session, AClosedSessionFailsAsLost) {
    Item item("kept");
    auto session = Session::open();
    ASSERT_TRUE(session);
    ASSERT_EQ(text_of((*session)->get_secret(item.path())), "kept");
    close_on_service((*session)->path());
    auto read = (*session)->get_secret(item.path());
    ASSERT_FALSE(read);
    EXPECT_TRUE(session_lost(read.error())) << read.error().chain_text();
}

TEST(SecretReader, KeepsOneSessionAndReplacesOneTheServiceClosed) {
    Item item("kept");
    SecretReader reader;
    EXPECT_EQ(reader.session_path(), "");
    ASSERT_EQ(text_of(reader.read(item.path())), "kept");
    const std::string first = reader.session_path();
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(text_of(reader.read(item.path())), "kept");
    EXPECT_EQ(reader.session_path(), first);

    close_on_service(first);
    ASSERT_EQ(text_of(reader.read(item.path())), "kept");
    EXPECT_NE(reader.session_path(), first);
    EXPECT_FALSE(reader.session_path().empty());
}

TEST(Secret, OnlyTextIsAPassword) {
    auto secret = [](std::string_view bytes, std::string type) {
        return Secret{
            openssl::SecureBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
            std::move(type)};
    };
    EXPECT_EQ(password_of(secret("clave ñ", "text/plain")).value_or("failed"), "clave ñ");
    EXPECT_EQ(password_of(secret("", "text/plain")).value_or("failed"), "");
    EXPECT_EQ(password_of(secret("older", "")).value_or("failed"), "older");
    EXPECT_EQ(password_of(secret("older", "application/octet-stream")).value_or("failed"), "older");
    const std::string with_nul("a\0b", 3);
    for (const auto& [bytes, type] : std::vector<std::pair<std::string, std::string>>{
             {with_nul, "text/plain"}, {"\xff\xfe", "text/plain"}, {"\xff", ""}, {"text", "image/png"}}) {
        auto text = password_of(secret(bytes, type));
        ASSERT_FALSE(text) << type;
        EXPECT_EQ(text.error().message(), "secret is not text");
    }
}

}  // namespace
}  // namespace zelmorant::secret

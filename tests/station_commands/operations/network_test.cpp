// "add_wifi" and "edit_connection" against real SQLite files, the in-memory
// key store and a loopback TCP printer that records the proof prints.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "ops_fixture.hpp"
#include "station_commands/base/test_page.hpp"
#include "support/loopback_printer.hpp"

namespace zelmorant::station_commands::test {
namespace {

using zelmorant::testing::ClosedPort;
using zelmorant::testing::LoopbackPrinter;

// The port is taken as raw JSON so that a test can pass a string, a negative number or a float.
// Without a name the key is left out altogether, which is not the same payload as a null name.
json::Json wifi(const std::string& host, json::Json port, std::optional<std::string> name = std::nullopt) {
    json::Json p = {{"host", host}, {"port", std::move(port)}};
    if (name) p["name"] = *name;
    return p;
}

// A printer on the IPv6 loopback that records each connection's bytes.
class Ipv6Printer {
public:
    // Any failed step returns early with port_ still 0 and no thread started, so a host without
    // IPv6 gives a usable object that the test can recognise and skip on.
    Ipv6Printer() {
        fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Value initialisation leaves sin6_port at 0, so bind lets the kernel pick a free port.
        // getsockname then reads the chosen port back into the same struct.
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin6_port);
        // One thread serves connections one after another until accept fails, which is how the
        // destructor ends it.
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::vector<std::uint8_t> got;
                std::uint8_t buf[4096];
                // Reads until the client closes or the read fails, so a connection becomes one
                // entry however the bytes were split, and it is not recorded while still open.
                for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);
                ::close(c);
                std::lock_guard lock(mutex_);
                ended_.push_back(std::move(got));
                cv_.notify_all();
            }
        });
    }
    // The order matters: shutdown wakes the blocked accept, join waits for the loop to leave, and
    // only then is the descriptor closed. Closing first could let its number be reused while the
    // thread still calls accept on it.
    ~Ipv6Printer() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // Waits up to ten seconds for n finished connections, then returns a copy of whatever has
    // arrived. After a timeout the list is shorter than n, so callers compare the size or the
    // contents.
    std::vector<std::vector<std::uint8_t>> wait_for_connections(std::size_t n) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_.size() >= n; });
        return ended_;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Started in the constructor body, when the mutex, the condition variable and the list below
    // already exist, and joined in the destructor body, before they are destroyed.
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::vector<std::uint8_t>> ended_;
};

// Each test gets its own recording printer next to the station database and key store, so a result
// can be checked against what was printed and what was stored.
class NetworkOperations : public OperationsTest {
protected:
    Result<json::Json> add(json::Json payload) {
        return run(add_wifi(lock(), command("add_wifi"), std::move(payload)));
    }
    // Branch 7 is spelled out only to reach the adapter argument behind it. A null adapter builds
    // a command that has no adapter id.
    Result<json::Json> edit(std::optional<std::string> adapter, json::Json payload) {
        return run(edit_connection(lock(), command("edit_connection", 7, std::move(adapter)), std::move(payload)));
    }
    // The bytes of every proof print so far.
    std::vector<std::vector<std::uint8_t>> prints(std::size_t n) { return device.wait_for_connections(n); }

    // Declared before endpoint, which is initialised from it; members are constructed in
    // declaration order.
    LoopbackPrinter device;
    const std::string endpoint = device.endpoint();
    const std::vector<std::uint8_t> narrow_page = *test_bytes(std::nullopt);
};

TEST_F(NetworkOperations, AddStoresANewPrinterAfterTheProofPrint) {
    // Installed before the operation runs, so that the log events of the whole add are searched
    // for the API key at the end.
    zelmorant::testing::LogCapture logs;
    // The blanks and the tab around the host and the name must be trimmed: the stored endpoint has
    // to equal the device's and the name has to become "Caja 1".
    json::Json payload = wifi("  127.0.0.1\t", device.port(), " Caja 1 ");
    payload["paper_width_mm"] = 80;  // not read: the proof print is always narrow
    auto r = add(payload);
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();

    const std::string adapter = (*r)["adapter_id"];
    const std::string api_key = (*r)["api_key"];
    EXPECT_TRUE(is_v4_uuid_text(adapter)) << adapter;
    EXPECT_EQ(api_key.size(), 43u);
    // Comparing the whole dump also catches an extra field in the reply, which checks on single
    // fields would miss.
    EXPECT_EQ(json::dump(*r), R"({"adapter_id":")" + adapter + R"(","api_key":")" + api_key + R"(","name":"Caja 1"})");
    EXPECT_EQ(key("adapter:" + adapter), api_key);

    auto row = printer(adapter);
    ASSERT_TRUE(row);
    EXPECT_TRUE(is_v4_uuid_text(row->id));
    // The row has its own id, separate from the adapter id that the reply and the key store entry
    // use.
    EXPECT_NE(row->id, adapter);
    EXPECT_EQ(row->connection, "wifi");
    EXPECT_EQ(row->endpoint, endpoint);
    EXPECT_EQ(physical_id(adapter), endpoint);
    EXPECT_EQ(row->availability, "ready");
    EXPECT_EQ(row->name, "Caja 1");

    auto got = prints(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], narrow_page);
    // Pins the length as a number too, because the comparison above takes its expected bytes from
    // test_bytes and would still pass if both changed together.
    EXPECT_EQ(got[0].size(), 100u);
    EXPECT_FALSE(logged(logs.events(), api_key));
}

TEST_F(NetworkOperations, ArrayPayloadAndDefaultName) {
    // A null name and one made only of blanks, including a no-break space, both count as no name.
    for (json::Json name : {json::Json(nullptr), json::Json(" \t\u00a0")}) {
        // Both rounds use the same endpoint, so a row left by the first would turn the second into
        // a take-over instead of a new printer.
        exec("DELETE FROM printer");
        // In the array form the position decides the field: name, host, port.
        auto r = add(json::Json::array({name, "127.0.0.1", device.port()}));
        ASSERT_TRUE(r.has_value()) << r.error().chain_text();
        EXPECT_EQ((*r)["name"], "Impresora");
        EXPECT_EQ(printer((*r)["adapter_id"])->name, "Impresora");
    }
}

TEST_F(NetworkOperations, RefusedEndpointsAndUnreadablePayloads) {
    struct Case {
        json::Json payload;
        std::string message;  // empty: any reader message naming the port
    };
    // Two kinds of refusal are mixed here. Port 0, blank hosts and hosts with a stray colon or
    // brackets around a plain name can be read but are refused as configuration. Port 70000 is
    // above 65535, and -1, "9100" and 9100.0 are not unsigned integers, so the reader rejects them
    // first.
    const std::vector<Case> cases = {
        {wifi("127.0.0.1", 0), "invalid wifi configuration"},
        {wifi("", 9100), "invalid wifi configuration"},
        {wifi("   ", 9100), "invalid wifi configuration"},
        {wifi("printer:9100", 9100), "invalid wifi configuration"},
        {wifi("[printer]", 9100), "invalid wifi configuration"},
        {wifi("127.0.0.1", 70000), ""},
        {wifi("127.0.0.1", "9100"), ""},
        {wifi("127.0.0.1", -1), ""},
        {wifi("127.0.0.1", 9100.0), ""},
        {json::Json{{"host", "127.0.0.1"}}, "missing field `port`"},
        {json::Json{{"port", 9100}}, "missing field `host`"},
        {json::Json{{"host", 5}, {"port", 9100}}, ""},
        {json::Json("127.0.0.1:9100"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json::dump(c.payload));
        auto added = add(c.payload);
        // No printer "ad-1" exists, yet the expected error is about the payload, so edit has to
        // check the payload before it looks for the printer.
        auto edited = edit("ad-1", c.payload);
        for (const auto* r : {&added, &edited}) {
            const std::string message = plain_error(*r);
            if (!c.message.empty())
                EXPECT_EQ(message, c.message);
            else
                EXPECT_NE(message, "invalid wifi configuration");
        }
    }
    EXPECT_NE(plain_error(add(json::Json("x"))).find("WifiConfig"), std::string::npos);
    EXPECT_NE(plain_error(add(wifi("127.0.0.1", 70000))).find("port"), std::string::npos);
    // A refused payload must leave no trace: no connection to the printer, no row and no key.
    EXPECT_EQ(device.accepted(), 0u);
    EXPECT_EQ(printer_count(), 0u);
    EXPECT_EQ(store_->size(), 0u);
}

TEST_F(NetworkOperations, Ipv6HostsAreBracketed) {
    Ipv6Printer v6;
    // Port 0 means the listener could not be set up.
    if (!v6.port()) GTEST_SKIP() << "no IPv6 loopback here";
    auto r = add(wifi(" ::1 ", v6.port()));
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
    // The brackets keep the colons of the address apart from the one before the port: port 9100
    // would give "[::1]:9100".
    const std::string expected = "[::1]:" + std::to_string(v6.port());
    EXPECT_EQ(printer((*r)["adapter_id"])->endpoint, expected);

    // The bracketed form names the same printer.
    auto again = add(wifi("[::1]", v6.port()));
    ASSERT_TRUE(again.has_value()) << again.error().chain_text();
    EXPECT_EQ((*again)["adapter_id"], (*r)["adapter_id"]);
    // Two whole pages on two connections: a known printer gets a proof print as well.
    EXPECT_EQ(v6.wait_for_connections(2), (std::vector<std::vector<std::uint8_t>>{narrow_page, narrow_page}));
}

TEST_F(NetworkOperations, UnreachablePrinterStoresNothing) {
    ClosedPort closed;
    auto r = add(wifi("127.0.0.1", closed.port()));
    ASSERT_FALSE(r.has_value());
    // The failure has to keep its TransportError, so the kind and the transport can be checked
    // rather than just the text.
    auto error = carried(r.error());
    EXPECT_EQ(error.kind, TransportError::Kind::Connect);
    EXPECT_EQ(error.transport, "wifi");
    // The proof print comes before any storing, so a failed connection leaves neither a row nor a
    // key behind.
    EXPECT_EQ(printer_count(), 0u);
    EXPECT_EQ(store_->size(), 0u);
}

TEST_F(NetworkOperations, AddingAKnownEndpointTakesThePrinterOver) {
    auto first = add(wifi("127.0.0.1", device.port(), "Caja"));
    ASSERT_TRUE(first.has_value());
    const std::string adapter = (*first)["adapter_id"];
    // Disconnected first, so that "ready" at the end shows the second add bringing the printer
    // back.
    ASSERT_TRUE(with([&](db::Database& d) { return d.disconnect_printer_by_adapter(adapter); }));

    auto second = add(wifi("127.0.0.1", device.port(), "Barra"));
    ASSERT_TRUE(second.has_value()) << second.error().chain_text();
    EXPECT_EQ((*second)["adapter_id"], adapter);
    // The take-over returns the stored key instead of making a new one, so a client that already
    // holds it keeps working.
    EXPECT_EQ((*second)["api_key"], (*first)["api_key"]);
    EXPECT_EQ((*second)["name"], "Barra");
    EXPECT_EQ(prints(2).size(), 2u);
    EXPECT_EQ(printer_count(), 1u);
    EXPECT_EQ(store_->size(), 1u);
    auto row = printer(adapter);
    EXPECT_EQ(row->name, "Barra");
    EXPECT_EQ(row->availability, "ready");
}

TEST_F(NetworkOperations, TakingOverAUsbPrinterClearsItsDevice) {
    // A USB row that happens to carry this endpoint as its identity.
    add_printer({.adapter_id = "ad-usb", .connection = "usb", .endpoint = endpoint, .physical_id = endpoint});
    // Fills all three USB columns so that the checks below can see each one being cleared. No
    // WHERE is needed with a single row.
    exec("UPDATE printer SET usb_uri='usb://A/B',usb_queue_owner='station',usb_cleanup_pending=1");
    // A take-over hands out the key already stored, and without one it fails with "printer
    // credentials missing".
    set_key("adapter:ad-usb", "stored-key");
    auto r = add(wifi("127.0.0.1", device.port()));
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
    EXPECT_EQ((*r)["adapter_id"], "ad-usb");
    EXPECT_EQ((*r)["api_key"], "stored-key");
    auto row = printer("ad-usb");
    EXPECT_EQ(row->connection, "wifi");
    EXPECT_EQ(row->usb_uri, std::nullopt);
    EXPECT_EQ(row->usb_queue_owner, std::nullopt);
    EXPECT_FALSE(row->usb_cleanup_pending);
}

TEST_F(NetworkOperations, KnownPrinterWithoutKeyOrAdapterFails) {
    // The row has no entry in the key store, and its name and availability differ from what a
    // successful add would write.
    add_printer({.adapter_id = "ad-1",
                 .connection = "wifi",
                 .endpoint = endpoint,
                 .physical_id = endpoint,
                 .name = "Caja",
                 .availability = "disconnected"});
    EXPECT_EQ(plain_error(add(wifi("127.0.0.1", device.port(), "Nueva"))), "printer credentials missing");
    auto row = printer("ad-1");
    // The missing key is noticed before the row is updated, so the old name and state survive, and
    // no replacement key is stored.
    EXPECT_EQ(row->name, "Caja");
    EXPECT_EQ(row->availability, "disconnected");
    EXPECT_EQ(store_->size(), 0u);

    exec("UPDATE printer SET adapter_id=NULL");
    EXPECT_EQ(plain_error(add(wifi("127.0.0.1", device.port()))), "printer adapter missing");
    EXPECT_EQ(prints(2).size(), 2u);  // both printed before the lookup
    EXPECT_EQ(printer_count(), 1u);
}

TEST_F(NetworkOperations, HostsAreComparedAsText) {
    // Both spellings would reach the same device, but endpoints are matched by exact text, with no
    // case folding or name resolution. The add therefore creates a second printer.
    add_printer({.adapter_id = "ad-upper",
                 .connection = "wifi",
                 .endpoint = "LOCALHOST:" + std::to_string(device.port()),
                 .physical_id = "LOCALHOST:" + std::to_string(device.port())});
    auto r = add(wifi("localhost", device.port()));
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
    EXPECT_NE((*r)["adapter_id"], "ad-upper");
    EXPECT_EQ(printer_count(), 2u);
    EXPECT_EQ(printer((*r)["adapter_id"])->endpoint, "localhost:" + std::to_string(device.port()));
}

TEST_F(NetworkOperations, KeyStoreAndDatabaseFailures) {
    store_->fail_with("store locked");
    auto r = add(wifi("127.0.0.1", device.port()));
    ASSERT_FALSE(r.has_value());
    // The key is stored before the row is inserted, so a failing key store means no printer.
    EXPECT_EQ(printer_count(), 0u);
    store_->fail_with(std::nullopt);

    // The insert fails after the key was stored: the key stays, no printer.
    exec("CREATE TRIGGER no_printers BEFORE INSERT ON printer BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    r = add(wifi("127.0.0.1", device.port()));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().chain_text().find("disk says no"), std::string::npos);
    // The one key comes from the second attempt; the first stored nothing.
    EXPECT_EQ(store_->size(), 1u);
    EXPECT_EQ(printer_count(), 0u);

    // The payloads are valid and the device is listening, so the error below can only come from
    // the database.
    poison();
    EXPECT_EQ(plain_error(add(wifi("127.0.0.1", device.port()))), "database unavailable");
    EXPECT_EQ(plain_error(edit("ad-1", wifi("127.0.0.1", device.port()))), "database unavailable");
}

TEST_F(NetworkOperations, EditMovesThePrinterToTheNewEndpoint) {
    // Starts as a disconnected USB printer, so that the connection, endpoint, identity and
    // availability all have to change.
    add_printer({.adapter_id = "ad-1",
                 .connection = "usb",
                 .endpoint = "caja_usb",
                 .physical_id = "caja_usb",
                 .name = "Caja",
                 .availability = "disconnected"});
    exec("UPDATE printer SET usb_uri='usb://A/B',usb_queue_owner='user'");
    set_key("adapter:ad-1", "k1");
    // A blank name means "keep the stored one" here, whereas add falls back to "Impresora".
    auto r = edit("ad-1", wifi(" 127.0.0.1 ", device.port(), "  "));
    ASSERT_TRUE(r.has_value()) << r.error().chain_text();
    // Unlike add, the reply carries no API key; the stored one stays valid under the same adapter
    // id.
    EXPECT_EQ(json::dump(*r), R"({"adapter_id":"ad-1"})");
    auto row = printer("ad-1");
    EXPECT_EQ(row->name, "Caja");
    EXPECT_EQ(row->connection, "wifi");
    EXPECT_EQ(row->endpoint, endpoint);
    EXPECT_EQ(physical_id("ad-1"), endpoint);
    EXPECT_EQ(row->availability, "ready");
    EXPECT_EQ(row->usb_uri, std::nullopt);
    EXPECT_EQ(row->usb_queue_owner, std::nullopt);
    EXPECT_EQ(key("adapter:ad-1"), "k1");
    EXPECT_EQ(prints(1).at(0), narrow_page);

    // The printer already holds this endpoint, so its own row must not count as a uniqueness
    // conflict.
    ASSERT_TRUE(edit("ad-1", wifi("127.0.0.1", device.port(), " Barra ")).has_value());
    EXPECT_EQ(printer("ad-1")->name, "Barra");
}

TEST_F(NetworkOperations, EditFailures) {
    // No adapter id: refused before the payload is read or anything printed.
    EXPECT_EQ(plain_error(edit(std::nullopt, json::Json("not a config"))), "adapter missing");
    EXPECT_EQ(device.accepted(), 0u);

    // No printer for the adapter: the page is printed, then the lookup fails.
    EXPECT_EQ(plain_error(edit("ad-none", wifi("127.0.0.1", device.port()))), "printer not found");
    EXPECT_EQ(prints(1).size(), 1u);

    // Another printer holds the endpoint: the uniqueness error, not "not found".
    add_printer({.adapter_id = "ad-1", .connection = "wifi", .endpoint = endpoint, .physical_id = endpoint});
    add_printer(
        {.adapter_id = "ad-2", .connection = "wifi", .endpoint = "10.0.0.2:9100", .physical_id = "10.0.0.2:9100"});
    auto r = edit("ad-2", wifi("127.0.0.1", device.port()));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message(), "printer not found");
    EXPECT_NE(r.error().chain_text().find("UNIQUE"), std::string::npos) << r.error().chain_text();
    // The rejected update leaves the printer at its old address.
    EXPECT_EQ(printer("ad-2")->endpoint, "10.0.0.2:9100");
}

}  // namespace
}  // namespace zelmorant::station_commands::test

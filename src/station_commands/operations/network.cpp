// Network printers: "add_wifi" and "edit_connection".

#include <chrono>

#include "common/text.hpp"
#include "station_commands/base/base.hpp"
#include "station_commands/operations/common.hpp"
#include "station_commands/operations/operations.hpp"
#include "transport/endpoint.hpp"
#include "transport/tcp_transport.hpp"

namespace zelmorant::station_commands {

namespace {

constexpr std::string_view kDefaultName = "Impresora";

// The endpoint of a WifiConfig, or "invalid wifi configuration".
Result<std::string> endpoint_of(const WifiConfig& config) {
    auto endpoint = transport::format_endpoint(config.host, config.port);
    // The formatter's own error is dropped for one fixed message, so a bad host and a bad port
    // look the same to the caller.
    if (!endpoint) return fail("invalid wifi configuration");
    return std::move(*endpoint);
}

// The trimmed name, when it has anything besides white space.
std::optional<std::string> given_name(const WifiConfig& config) {
    // " Caja " becomes "Caja", while a missing name and one of blanks only both give nullopt,
    // leaving the caller to choose its own default.
    if (!config.name) return std::nullopt;
    const std::string_view trimmed = text::trim(*config.name);
    if (trimmed.empty()) return std::nullopt;
    // Copied into a string because the trimmed view points into the config.
    return std::string(trimmed);
}

}  // namespace

// Fields are read one after another and the first bad one decides the error. For the name, a
// failed result means an unusable value, while a successful empty optional means that no name was
// given.
Result<WifiConfig> read_wifi_config(const json::Json& payload) {
    auto rec = json::Record::of(payload, "WifiConfig", {"name", "host", "port"});
    if (!rec) return fail(std::move(rec.error()));
    auto name = rec->optional_string("name");
    if (!name) return fail(std::move(name.error()));
    auto host = rec->string("host");
    if (!host) return fail(std::move(host.error()));
    auto port = rec->integer<std::uint16_t>("port");
    if (!port) return fail(std::move(port.error()));
    return WifiConfig{std::move(*name), std::move(*host), *port};
}

// The endpoint is taken by value so that it lives in the coroutine's own frame while the write is
// awaited. A page that cannot be built is a plain error; a failed write goes through
// from_transport.
runtime::Task<Status> test_endpoint(std::string endpoint, std::optional<std::uint64_t> paper_width_mm) {
    transport::TcpTransport tcp(endpoint, kTcpTimeout);
    auto page = test_bytes(paper_width_mm);
    if (!page) co_return fail(std::move(page.error()));
    auto written = co_await tcp.write(*page);
    co_return from_transport(std::move(written));
}

// Prints first and saves afterwards, so the page proves the endpoint works before a row changes.
// The endpoint text then decides between taking over a known printer and creating a new one.
runtime::Task<Result<json::Json>> add_wifi(Guarded<db::Database>& db, cloud::CloudCommand command, json::Json payload) {
    (void)command;  // the printer is found by its endpoint, not by the command's adapter
    auto config = read_wifi_config(payload);
    if (!config) co_return fail(std::move(config.error()));
    auto endpoint = endpoint_of(*config);
    if (!endpoint) co_return fail(std::move(endpoint.error()));

    if (auto printed = co_await test_endpoint(*endpoint, std::nullopt); !printed)
        co_return fail(std::move(printed.error()));

    // Applies to a known printer too: adding it again without a name stores "Impresora" over its
    // present name.
    const std::string name = given_name(*config).value_or(std::string(kDefaultName));
    // The lookup uses the formatted endpoint, the same text that is stored below, so a printer
    // saved here is found when the same host and port come again.
    auto known = db.with([&](db::Database& d) { return d.printer_by_physical_id(*endpoint); });
    if (!known) co_return fail(std::move(known.error()));

    if (*known) {
        // The key store is awaited between two separate holds of the database lock, not inside
        // one. Failing here leaves the known row untouched.
        auto key = co_await detail::stored_adapter_key(**known);
        if (!key) co_return fail(std::move(key.error()));
        auto updated =
            db.with([&](db::Database& d) { return d.update_wifi_printer(key->adapter_id, name, *endpoint); });
        if (!updated) co_return fail(std::move(updated.error()));
        co_return detail::adapter_result(key->adapter_id, key->api_key, name);
    }

    // Credentials are made only after the test page went out and no row matched the endpoint.
    auto adapter = co_await detail::create_adapter();
    if (!adapter) co_return fail(std::move(adapter.error()));
    auto inserted = db.with([&](db::Database& d) {
        return d.insert_wifi_printer(adapter->printer_id, adapter->adapter_id, name, *endpoint);
    });
    if (!inserted) co_return fail(std::move(inserted.error()));
    co_return detail::adapter_result(adapter->adapter_id, adapter->api_key, name);
}

// Unlike add_wifi, the printer is chosen by the command's adapter id, and the endpoint is only the
// new value to store. The adapter and its key stay the same, so the result carries no key.
runtime::Task<Result<json::Json>> edit_connection(Guarded<db::Database>& db, cloud::CloudCommand command,
                                                  json::Json payload) {
    if (!command.adapter_id) co_return fail(std::string(kAdapterMissing));
    const std::string adapter_id = *command.adapter_id;
    auto config = read_wifi_config(payload);
    if (!config) co_return fail(std::move(config.error()));
    auto endpoint = endpoint_of(*config);
    if (!endpoint) co_return fail(std::move(endpoint.error()));

    // The new endpoint must take a page before the row is changed; on failure the printer keeps
    // its old connection.
    if (auto printed = co_await test_endpoint(*endpoint, std::nullopt); !printed)
        co_return fail(std::move(printed.error()));

    auto printer = db.with([&](db::Database& d) { return d.printer_by_adapter(adapter_id); });
    if (!printer) co_return fail(std::move(printer.error()));
    if (!*printer) co_return fail(std::string(kPrinterNotFound));

    // Without a usable name the stored one is kept, where add_wifi would use its default.
    const std::string name = given_name(*config).value_or((*printer)->name);
    auto updated = db.with([&](db::Database& d) { return d.update_wifi_printer(adapter_id, name, *endpoint); });
    if (!updated) co_return fail(std::move(updated.error()));
    // The lookup and the update hold the lock separately, so the row can disappear in between; the
    // update then reports that it changed nothing.
    if (!*updated) co_return fail(std::string(kPrinterNotFound));

    json::Json result = json::Json::object();
    result["adapter_id"] = adapter_id;
    co_return result;
}

}  // namespace zelmorant::station_commands

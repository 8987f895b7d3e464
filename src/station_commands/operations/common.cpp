/*
 * Holds the steps the add and edit operations share: reading a selection id, fetching or creating
 * an adapter's credentials, and building the result object. Both credential functions reach the
 * key store through the same account name, so a key saved for a new adapter can be found again
 * when its printer is taken over later.
 */
#include "station_commands/operations/common.hpp"

#include "cloud/client.hpp"
#include "common/uuid.hpp"
#include "credentials/credentials.hpp"

namespace zelmorant::station_commands::detail {

Result<std::string> read_selection_id(const json::Json& payload, std::string_view record) {
    auto rec = json::Record::of(payload, record, {"selection_id"});
    if (!rec) return fail(std::move(rec.error()));
    return rec->string("selection_id");
}

runtime::Task<Result<AdapterKey>> stored_adapter_key(db::PrinterRow printer) {
    // A printer row may lack an adapter id; without one there is no account name to look up.
    if (!printer.adapter_id) co_return fail("printer adapter missing");
    auto key = co_await credentials::get(adapter_account(*printer.adapter_id));
    if (!key) co_return fail(std::move(key.error()).context("printer credentials missing"));
    co_return AdapterKey{*printer.adapter_id, std::move(*key)};
}

runtime::Task<Result<NewAdapter>> create_adapter() {
    NewAdapter made;
    made.adapter_id = new_uuid_text();
    made.api_key = cloud::secret();
    made.printer_id = new_uuid_text();
    // The key goes in first, so a caller inserts the printer row only once its key is readable. If
    // this fails, no ids reach the caller.
    if (auto stored = co_await credentials::set(adapter_account(made.adapter_id), made.api_key); !stored)
        co_return fail(std::move(stored.error()));
    co_return made;
}

json::Json adapter_result(const std::string& adapter_id, const std::string& api_key, const std::string& name) {
    json::Json result = json::Json::object();
    result["adapter_id"] = adapter_id;
    result["api_key"] = api_key;
    result["name"] = name;
    return result;
}

}  // namespace zelmorant::station_commands::detail

#pragma once

// Pieces shared by the printer operations of this module.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "db/database.hpp"

namespace zelmorant::station_commands::detail {

// The key-store account of a printer adapter's key.
inline std::string adapter_account(std::string_view adapter_id) {
    return "adapter:" + std::string(adapter_id);
}

// The "selection_id" of a UsbSelection or BluetoothSelection payload.
Result<std::string> read_selection_id(const json::Json& payload, std::string_view record);

// The stored key of a printer taken over: its adapter id must be present and
// its key readable ("printer adapter missing", "printer credentials missing"
// over the key-store error).
struct AdapterKey {
    std::string adapter_id;
    std::string api_key;
};
runtime::Task<Result<AdapterKey>> stored_adapter_key(db::PrinterRow printer);

// A new adapter: ids made in the order adapter id, key, printer id; the key
// stored in the key store before anything is written to the database.
struct NewAdapter {
    std::string adapter_id;
    std::string api_key;
    std::string printer_id;
};
runtime::Task<Result<NewAdapter>> create_adapter();

// {"adapter_id", "api_key", "name"}.
json::Json adapter_result(const std::string& adapter_id, const std::string& api_key, const std::string& name);

}  // namespace zelmorant::station_commands::detail

// The strict JSON reader and every record reader of cloud answers, command
// payloads and delivery documents. Selector: which reader reads the parsed
// value (0: the parse alone).
#include "cloud/provisioning.hpp"
#include "cloud/records.hpp"
#include "common/json.hpp"
#include "delivery/comanda/payload.hpp"
#include "escpos/action.hpp"
#include "input.hpp"
#include "station_commands/operations/common.hpp"
#include "station_commands/operations/operations.hpp"

using namespace zelmorant;

// The first byte modulo 16 is the selector and the rest is the JSON text, so a leading byte of 28
// gives 12, the comanda payload reader. An empty input selects 0 with empty text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto in = fuzz::split(data, size, 16);
    // The parse runs before the switch, so each record reader sees only a value that parsed, and
    // text that is not JSON ends the run whatever its selector.
    auto value = json::parse(in.text());
    if (!value) return 0;
    const json::Json& v = *value;
    switch (in.selector) {
        case 1:
            (void)cloud::read_command_envelope(v);
            break;
        case 2:
            (void)cloud::read_cloud_command(v);
            break;
        case 3:
            (void)cloud::read_sync_response(v);
            break;
        case 4:
            (void)cloud::read_claim_response(v);
            break;
        case 5:
            (void)cloud::read_delivery(v);
            break;
        case 6:
            (void)cloud::read_pending_deliveries_response(v);
            break;
        case 7:
            (void)cloud::read_cloud_audit_result(v);
            break;
        case 8:
            (void)cloud::read_send_audit_events_response(v);
            break;
        case 9:
            (void)cloud::StartResponse::read(v);
            break;
        case 10:
            (void)cloud::StatusResponse::read(v);
            break;
        case 11:
            (void)cloud::StationMe::read(v);
            break;
        case 12:
            (void)comanda::read_payload(v);
            break;
        case 13:
            (void)escpos::read_action(v);
            break;
        case 14:
            (void)station_commands::read_wifi_config(v);
            break;
        case 15:
            (void)station_commands::detail::read_selection_id(v, "UsbSelection");
            break;
        // Cases 1 to 15 are listed and the selector stays below 16, so only 0 lands here, from
        // leading bytes such as 0, 16 or 32. The parsed value is also written back to text.
        default:
            (void)json::dump(v);
            break;
    }
    return 0;
}

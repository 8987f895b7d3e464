// The output of the CUPS tools: device and queue listings, the "no
// destinations" message, the output decoding. Selector: which reader.
#include "input.hpp"
#include "transport/usb/spooler_output.hpp"

using namespace zelmorant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace usb = transport::usb;
    const auto in = fuzz::split(data, size, 4);
    switch (in.selector) {
        case 0: {
            auto printers = usb::parse_lpinfo_devices(in.text());
            auto queues = usb::parse_lpstat_usb_queues(in.text());
            (void)usb::merge_discovered_devices(std::move(printers), queues);
            break;
        }
        case 1:
            (void)usb::parse_lpstat_usb_queues(in.text());
            break;
        case 2:
            (void)usb::is_no_destinations_message(in.text());
            break;
        default:
            (void)usb::decode_output(in.text());
            break;
    }
    return 0;
}

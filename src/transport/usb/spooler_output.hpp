#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelmorant::transport::usb {

// A USB printer that CUPS can see.
struct UsbPrinter {
    std::string uri;                   // passes validate_usb_uri
    std::string name;                  // safe_visible_name
    std::optional<std::string> queue;  // an existing queue bound to exactly this URI
    friend bool operator==(const UsbPrinter&, const UsbPrinter&) = default;
};

// A CUPS queue and the device URI it is bound to.
struct QueueBinding {
    std::string uri;
    std::string queue;
    friend bool operator==(const QueueBinding&, const QueueBinding&) = default;
    // NOLINTNEXTLINE(modernize-use-nullptr): the 0 is in the comparison the compiler writes
    friend auto operator<=>(const QueueBinding&, const QueueBinding&) = default;
};

// The device listing ("lpinfo ... -v"): USB printers by URI, first line
// naming a URI wins, each without a queue.
std::vector<UsbPrinter> parse_lpinfo_devices(std::string_view output);

// The queue listing ("lpstat -v"): "device for <queue>: <uri>" lines whose
// queue name and USB URI are valid; sorted by URI, then queue; no duplicates.
std::vector<QueueBinding> parse_lpstat_usb_queues(std::string_view output);

// Each printer with the first queue (in sorted order) bound to its URI.
std::vector<UsbPrinter> merge_discovered_devices(std::vector<UsbPrinter> printers,
                                                 const std::vector<QueueBinding>& bindings);

// Whether a line of `output` says "lpstat: No destinations added.".
bool is_no_destinations_message(std::string_view output);

// A tool's output as UTF-8, invalid sequences replaced by U+FFFD.
std::string decode_output(std::string_view bytes);

}  // namespace zelmorant::transport::usb

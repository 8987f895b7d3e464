/*
 * Checks the functions that turn the text of lpinfo and lpstat into printers and queue bindings,
 * using fixed strings and no processes. Unusable lines are dropped without an error, and results
 * come back sorted and free of duplicates whatever the input order. The merge then joins the two
 * lists by exact URI.
 */
#include "transport/usb/spooler_output.hpp"

#include <gtest/gtest.h>

namespace zelmorant::transport::usb {
namespace {

TEST(ParseLpinfoDevices, ReadsUsbLines) {
    // Covers a carriage return, a repeated device, a glued prefix, a forbidden character, a quoted
    // URI, a line with no class word and a tab after the URI.
    const std::string output =
        "network socket\n"
        "direct usb://EPSON/TM-T20III?serial=X5K1\r\n"
        "direct usb://Star/TSP143?serial=2 \"Star TSP143\" \"\"\n"
        "direct usb://EPSON/TM-T20III?serial=X5K1 \"Second line loses\"\n"
        "directusb://Glued/Printer\n"
        "direct usb://Bad/Uri;rm\n"
        "direct usb://Quoted/Name \"  Caja  \"\n"
        "direct \"usb://Inside/Quote\"\n"
        "USB://Upper/Case\n"
        "direct usb://Tab/Name\t\"Serial 123\"\n";
    const auto printers = parse_lpinfo_devices(output);
    const std::vector<UsbPrinter> expected = {
        {"USB://Upper/Case", "Impresora USB", std::nullopt},
        {"usb://EPSON/TM-T20III?serial=X5K1", "Impresora USB", std::nullopt},
        {"usb://Quoted/Name", "Caja", std::nullopt},
        {"usb://Star/TSP143?serial=2", "Star TSP143", std::nullopt},
        {"usb://Tab/Name", "Impresora USB", std::nullopt},
    };
    EXPECT_EQ(printers, expected);
    EXPECT_TRUE(parse_lpinfo_devices("").empty());
}

TEST(ParseLpstatUsbQueues, KeepsValidUsbBindings) {
    // The prefix is case-sensitive and the colon is required, but the space after it is not, so
    // Zed is kept.
    const std::string output =
        "device for Kitchen: usb://EPSON/TM-T20III?serial=X5K1\n"
        "device for Bar: socket://10.0.0.5:9100\n"
        "Device for Upper: usb://A/B\n"
        "device for Alpha: usb://EPSON/TM-T20III?serial=X5K1\r\n"
        "device for bad name: usb://A/B\n"
        "device for Kitchen: usb://EPSON/TM-T20III?serial=X5K1\n"
        "device for NoColon usb://A/B\n"
        "device for Zed:usb://A/B\n";
    // Sorted by URI and then by queue, which puts Alpha before Kitchen.
    const std::vector<QueueBinding> expected = {
        {"usb://A/B", "Zed"},
        {"usb://EPSON/TM-T20III?serial=X5K1", "Alpha"},
        {"usb://EPSON/TM-T20III?serial=X5K1", "Kitchen"},
    };
    EXPECT_EQ(parse_lpstat_usb_queues(output), expected);
}

TEST(MergeDiscoveredDevices, AttachesTheFirstQueueByExactUri) {
    const std::vector<UsbPrinter> printers = {
        {"usb://B/2", "Two", std::nullopt},
        {"usb://A/1", "One", std::nullopt},
        {"usb://C/3", "Three", std::string("stale")},
        {"usb://A/1", "Duplicate", std::nullopt},
    };
    const std::vector<QueueBinding> bindings = {
        {"usb://A/1", "zeta"}, {"usb://A/1", "alpha"}, {"usb://b/2", "case_differs"}};
    // The queue that Three came with is dropped, since only the bindings decide.
    const std::vector<UsbPrinter> expected = {
        {"usb://A/1", "One", std::string("alpha")},
        {"usb://B/2", "Two", std::nullopt},
        {"usb://C/3", "Three", std::nullopt},
    };
    EXPECT_EQ(merge_discovered_devices(printers, bindings), expected);
    // Duplicates are removed even without bindings: four devices become three.
    EXPECT_EQ(merge_discovered_devices(printers, {}).size(), 3u);
}

TEST(IsNoDestinationsMessage, Table) {
    // Case, outer spaces, repeated lpstat: prefixes and final dots are ignored, and one matching
    // line is enough. Further words on that line rule it out.
    const std::pair<std::string, bool> cases[] = {
        {"lpstat: No destinations added.", true},
        {"No destinations added", true},
        {"NO DESTINATIONS ADDED...", true},
        {"  lpstat:lpstat:  no destinations added.  ", true},
        {"first line\nlpstat: No destinations added.\n", true},
        {"lpstat: No destinations added. Add one.", false},
        {"lpstat: No destinations", false},
        {"", false},
    };
    for (const auto& [text, yes] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(is_no_destinations_message(text), yes);
    }
}

TEST(DecodeOutput, ReplacesInvalidSequences) {
    // The valid two-byte character survives, while the lone FF byte becomes U+FFFD, encoded as EF
    // BF BD.
    EXPECT_EQ(decode_output("ok \xC3\xB1 \xFF end"), "ok \xC3\xB1 \xEF\xBF\xBD end");
}

}  // namespace
}  // namespace zelmorant::transport::usb

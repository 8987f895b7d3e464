/*
 * Tests the rules for USB queue names, device URIs and the printer names shown to users. The
 * validators return an error code for text that breaks a rule, private_queue_name derives a queue
 * name from a URI, and safe_visible_name swaps names with technical details for a neutral default.
 * The functions are called on plain strings, without CUPS or a device.
 */
#include "transport/usb/names.hpp"

#include <gtest/gtest.h>

namespace zelmorant::transport::usb {
namespace {

// Outer blanks are ignored, the first character must be a letter or digit, and the limit is 128
// characters. Characters that mean something to a shell or a path, such as ; and /, are refused.
TEST(ValidateQueueName, Table) {
    const std::pair<std::string, bool> cases[] = {
        {"Receipt_80mm", true},
        {"  zelmorant_usb_0123.a-b \t", true},
        {"9printer", true},
        {std::string(128, 'q'), true},
        {std::string(129, 'q'), false},
        {"_printer", false},
        {"-printer", false},
        {".printer", false},
        {"my printer", false},
        {"printer;rm", false},
        {"impresión", false},
        {"", false},
        {"   ", false},
        {"a/b", false},
    };
    for (const auto& [name, ok] : cases) {
        SCOPED_TRACE(name);
        const auto r = validate_queue_name(name);
        EXPECT_EQ(bool(r), ok);
        if (!r) EXPECT_EQ(r.error(), "usb_invalid_queue");
    }
}

TEST(ValidateUsbUri, Table) {
    // The prefix has 13 characters, so 2035 and 2036 p's give lengths of 2048 and 2049, either
    // side of the limit.
    const std::string prefix = "usb://Vendor/";
    const std::pair<std::string, bool> cases[] = {
        {"usb://EPSON/TM-T20III?serial=X5K1234567", true},
        {"USB://EPSON/TM-T20?serial=0123456789", true},
        {" usb://Star/TSP100 ", true},
        {"usb://A/B?a=1%20+x#(y),z:w@[v]{u}~!*^_-.", true},
        {"usb://", false},
        {"usb:///Printer", false},
        {"usb://Vendor//Printer", false},
        {"usb://Vendor/Printer/", false},
        {"usb://Vendor/Prin ter", false},
        {"usb://Vendor/$HOME", false},
        {"usb://Vendor/a|b", false},
        {"usb://Vendor/a;b", false},
        {"usb://Vendor/a'b", false},
        {"usb://Vendor/a\"b", false},
        {"usb://Vendor/a`b", false},
        {"usb://Vendor/a\\b", false},
        {"usb://Vendor/a&b", false},
        {"usb://Vendor/a<b>", false},
        {"usb://Vendor/\x01", false},
        {"usb://Vendor/é", false},
        {"socket://10.0.0.5:9100", false},
        {"usbx://Vendor/P", false},
        {prefix + std::string(2048 - prefix.size(), 'p'), true},
        {prefix + std::string(2049 - prefix.size(), 'p'), false},
    };
    for (const auto& [uri, ok] : cases) {
        // Cut so that the two longest URIs do not flood the trace.
        SCOPED_TRACE(uri.substr(0, 60));
        const auto r = validate_usb_uri(uri);
        EXPECT_EQ(bool(r), ok);
        if (!r) EXPECT_EQ(r.error(), "usb_invalid_uri");
    }
}

TEST(PrivateQueueName, IsTheHashOfTheUriAsPassed) {
    const std::string uri = "usb://EPSON/TM-T20III?serial=X5K1234567";
    const auto name = private_queue_name(uri).value();
    // 14 characters of prefix and 32 hex digits for 16 hash bytes.
    EXPECT_EQ(name.size(), 46u);
    EXPECT_TRUE(name.starts_with("zelmorant_usb_"));
    EXPECT_TRUE(validate_queue_name(name));
    EXPECT_EQ(name, private_queue_name(uri).value());
    // The URI is not trimmed before hashing, though validate_usb_uri ignores outer blanks, so
    // callers must pass the same text each time to get the same queue.
    EXPECT_NE(name, private_queue_name(uri + " ").value());
    // First 16 bytes of SHA-256("abc").
    EXPECT_EQ(private_queue_name("abc").value(), "zelmorant_usb_ba7816bf8f01cfea414140de5dae2223");
}

TEST(VisibleName, Table) {
    EXPECT_EQ(safe_visible_name(std::nullopt), "Impresora USB");
    // One telling word anywhere in the name, in either case, replaces the whole name; it is not
    // just cut out.
    const std::pair<std::string, std::string> cases[] = {
        {"", "Impresora USB"},
        {"  \t ", "Impresora USB"},
        {"  EPSON TM-T20III  ", "EPSON TM-T20III"},
        {"Impresora Cocina", "Impresora Cocina"},
        {"Printer SERIAL 123", "Impresora USB"},
        {"My Queue", "Impresora USB"},
        {"see USB://x/y", "Impresora USB"},
        {"zelmorant_usb_abc", "Impresora USB"},
        {"VID:04b8", "Impresora USB"},
        {"vid=04b8", "Impresora USB"},
        {"pid:0e28", "Impresora USB"},
        {"PID=0e28", "Impresora USB"},
        {"Vendor ID 1208", "Impresora USB"},
        {"product id 12", "Impresora USB"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(safe_visible_name(in), out);
    }
    EXPECT_EQ(safe_visible_name(std::string(150, 'n')), std::string(100, 'n'));
    // Characters, not bytes: 150 two-byte letters give 100 letters.
    std::string wide;
    for (int i = 0; i < 150; ++i) wide += "ñ";
    // 100 letters of 2 bytes each in UTF-8; a cut at 100 bytes would leave only 50.
    EXPECT_EQ(limit_visible_name(wide).size(), 200u);
    EXPECT_EQ(limit_visible_name(""), "Impresora USB");
}

}  // namespace
}  // namespace zelmorant::transport::usb

/*
 * Pins down what TransportError yields: its diagnostic map, its message, its debug form and its
 * trip through the general Error type. The factories connect, write and flush set the kind,
 * transport and code, and the last two a byte count as well; the outputs are built from these.
 * Exact strings are compared, so a change of wording or key order fails here.
 */
#include "transport/transport_error.hpp"

#include <gtest/gtest.h>

#include "common/reporting.hpp"

namespace zelmorant::transport {
namespace {

using Kind = TransportError::Kind;

struct DiagnosticCase {
    TransportError error;
    const char* stage;
    const char* certainty;
};

// The stage joins a transport prefix and the kind, as in usb_flush. Certainty follows the byte
// count: connect errors and a count of 0 give not_sent, while a count such as 7 or 120 gives
// uncertain.
TEST(TransportError, DiagnosticStageAndCertainty) {
    const DiagnosticCase cases[] = {
        {TransportError::connect("wifi", "timeout"), "wifi_connect", "not_sent"},
        {TransportError::connect("usb", "usb_invalid_queue"), "usb_connect", "not_sent"},
        {TransportError::write("wifi", 0, "connection_lost"), "wifi_write", "not_sent"},
        {TransportError::write("usb", 0, "usb_write_failed"), "usb_write", "not_sent"},
        {TransportError::write("bluetooth", 0, "bluetooth_x"), "bluetooth_write", "not_sent"},
        {TransportError::write("bluetooth", 7, "bluetooth_x"), "bluetooth_write", "uncertain"},
        {TransportError::flush("usb", 0, "usb_spooler_rejected"), "usb_flush", "not_sent"},
        {TransportError::flush("usb", 120, "timeout"), "usb_flush", "uncertain"},
        // Anything but "usb" and "bluetooth" counts as the network prefix.
        {TransportError::flush("serial", 3, "x"), "wifi_flush", "uncertain"},
        {TransportError::connect("USB", "x"), "wifi_connect", "not_sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.debug());
        const auto d = c.error.diagnostic();
        // The size check rules out extra members that the lookups below would miss.
        EXPECT_EQ(d.size(), 3u);
        EXPECT_EQ(d.at("stage"), c.stage);
        EXPECT_EQ(d.at("certainty"), c.certainty);
        EXPECT_EQ(d.at("code"), c.error.code);
    }
    // Members in key order.
    EXPECT_EQ(json::dump(TransportError::write("wifi", 5, "timeout").diagnostic()),
              R"({"certainty":"uncertain","code":"timeout","stage":"wifi_write"})");
}

TEST(TransportError, MessagesCarryTheCodeBack) {
    EXPECT_EQ(TransportError::connect("usb", "usb_queue_missing").message(),
              "usb connection failed (usb_queue_missing)");
    EXPECT_EQ(TransportError::write("wifi", 0, "connection_lost").message(),
              "wifi write failed after 0 bytes (connection_lost)");
    EXPECT_EQ(TransportError::write("usb", 120, "usb_write_failed").message(),
              "usb write failed after 120 bytes (usb_write_failed)");
    // The largest 64-bit unsigned value has to print in full, without turning negative.
    EXPECT_EQ(TransportError::flush("usb", 18446744073709551615u, "timeout").message(),
              "usb flush failed after 18446744073709551615 bytes (timeout)");
    // The code is read back from the message text alone, so an error that has been reduced to a
    // string still yields it.
    for (const auto& e : {TransportError::connect("bluetooth", "invalid_device"),
                          TransportError::write("usb", 9, "usb_connection_lost"),
                          TransportError::flush("usb", 9, "usb_spooler_status_failed")})
        EXPECT_EQ(sanitized_error_code(e.message()), e.code);
}

TEST(TransportError, DebugForm) {
    EXPECT_EQ(TransportError::connect("usb", "usb_invalid_uri").debug(),
              R"(Connect { transport: "usb", code: "usb_invalid_uri" })");
    EXPECT_EQ(TransportError::write("wifi", 3, "timeout").debug(),
              R"(Write { transport: "wifi", bytes_written: 3, code: "timeout" })");
    EXPECT_EQ(TransportError::flush("usb", 4, "timeout").debug(),
              R"(Flush { transport: "usb", bytes_written: 4, code: "timeout" })");
}

TEST(TransportError, SurvivesInsideAnErrorChain) {
    const auto original = TransportError::write("usb", 120, "usb_write_failed");
    Result<int> r = fail(original.to_error());
    // The context becomes the outer message, so transport_error() has to look down the chain to
    // find the original.
    r = with_context(std::move(r), "test print failed");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "test print failed");
    const TransportError* back = transport_error(r.error());
    ASSERT_NE(back, nullptr);
    // Compares the whole object, so the count of 120 must survive as well as the code.
    EXPECT_EQ(*back, original);
    EXPECT_EQ(transport_error(Error("plain")), nullptr);

    // A typed result carries the TransportError itself; to_result turns it into a general Error
    // that keeps the message and still gives the TransportError back.
    TransportResult<int> typed = fail(TransportError::connect("wifi", "timeout"));
    const auto converted = to_result(std::move(typed));
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error().message(), "wifi connection failed (timeout)");
    EXPECT_EQ(transport_error(converted.error())->code, "timeout");
    // A default TransportStatus is a success and stays one.
    EXPECT_TRUE(to_result(TransportStatus{}));
}

}  // namespace
}  // namespace zelmorant::transport

/*
 * Pins what the reporting helpers write to the log and which text they return to the caller. Each
 * error is reduced to a short code taken from the parentheses at the end of its outermost message,
 * or to operation_failed, and the events carry that code in place of the message. LogCapture must
 * be alive before the call under test, and events() then gives what was logged in order.
 */
#include <gtest/gtest.h>

#include "common/reporting.hpp"
#include "support/log_capture.hpp"

namespace zelmorant {
namespace {

using testing::LogCapture;

TEST(SanitizedErrorCode, Table) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // A code is accepted when the text ends with its closing parenthesis and, after trimming, 1 to
    // 80 characters from a small set remain: lower-case letters, digits and marks such as : _ -
    // and the dot. So "( a:b_c-1.2 )" gives "a:b_c-1.2", while "(Timeout)" fails on its capital,
    // "(a b)" on the inner blank and 81 letters on length. In "a (b (c))" a parenthesis remains
    // inside whichever opening one is taken.
    const std::vector<Case> cases = {
        {"write failed (timeout)", "timeout"},
        {"x ( a:b_c-1.2 )", "a:b_c-1.2"},
        {"no parentheses at all", "operation_failed"},
        {"ends with a code in upper case (Timeout)", "operation_failed"},
        {"a (b) c", "operation_failed"},
        {"a (b (c))", "operation_failed"},
        {"a ()", "operation_failed"},
        {"a (   )", "operation_failed"},
        {"a (" + std::string(80, 'x') + ")", std::string(80, 'x')},
        {"a (" + std::string(81, 'x') + ")", "operation_failed"},
        {"a (código)", "operation_failed"},
        {"text ending in (", "operation_failed"},
        {"(", "operation_failed"},
        {"", "operation_failed"},
        // non-ASCII white space is trimmed like blanks
        {"x (\u00a0timeout\u3000)", "timeout"},
        {"x (\u2003a b)", "operation_failed"},
        {"provisioning_start rejected (429 Too Many Requests: rate_limited)", "operation_failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitized_error_code(c.text), c.expected) << c.text;
}

TEST(CommandError, LogsSanitizedCodeAndReturnsFixedText) {
    LogCapture logs;
    EXPECT_EQ(command_error(Error(std::string(kDatabaseUnavailable))), "La operación no pudo completarse");
    // context() puts its text outside the first one, so the code logged for this error is
    // usb_lpr_failed, and usb_busy does not appear.
    EXPECT_EQ(command_error(Error("inner (usb_busy)").context("outer (usb_lpr_failed)")), std::string(kPageErrorText));
    auto ev = logs.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].message, "station command failed");
    EXPECT_EQ(ev[0].level, log::Level::Warn);
    EXPECT_EQ(ev[0].target, "zelmorant_station_lib");
    EXPECT_EQ(LogCapture::field_names(ev[0]), (std::vector<std::string>{"stage", "code", "certainty"}));
    EXPECT_EQ(LogCapture::field(ev[0], "code"), "operation_failed");
    EXPECT_EQ(LogCapture::field(ev[1], "code"), "usb_lpr_failed");  // outermost message only
}

TEST(CommandError, ReturnsTextWhenNothingIsLogged) {
    EXPECT_EQ(command_error("x (y)"), std::string(kPageErrorText));
    // size() counts bytes: the 32 characters of "La operación no pudo completarse" make 33, since
    // ó takes two in UTF-8.
    EXPECT_EQ(kPageErrorText.size(), 33u);
}

TEST(LinkError, RateLimitedOnlyFromOutermostMessage) {
    LogCapture logs;
    Error limited("provisioning_start rejected (429 Too Many Requests: rate_limited)");
    EXPECT_EQ(link_error(limited), "link_rate_limited");
    // The same text one level further in is treated as an ordinary failure, with the general
    // answer and the general event.
    Error inner = Error("provisioning_start rejected (429 Too Many Requests: rate_limited)").context("link failed");
    EXPECT_EQ(link_error(inner), std::string(kPageErrorText));
    auto ev = logs.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].message, "station link rate limited");
    EXPECT_TRUE(ev[0].fields.empty());
    EXPECT_EQ(ev[1].message, "station command failed");
}

TEST(LogBackgroundError, CommandIdShortening) {
    LogCapture logs;
    // Ids are cut to their first eight bytes, one of exactly eight stays as it is, and without an
    // id the command_id field is left out altogether.
    log_background_error("station_command", Error("x (timeout)"), "0123456789abcdef");
    log_background_error("station_command", Error("x"), "01234567");
    log_background_error("delivery_poll", Error("x"));
    // 9th byte inside a multi-byte character: the whole id
    log_background_error("station_command", Error("x"), "0123456\xc3\xa9z");
    auto ev = logs.events();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].message, "station background operation failed");
    EXPECT_EQ(LogCapture::field_names(ev[0]), (std::vector<std::string>{"stage", "code", "certainty", "command_id"}));
    EXPECT_EQ(LogCapture::field(ev[0], "command_id"), "01234567");
    EXPECT_EQ(LogCapture::field(ev[0], "code"), "timeout");
    EXPECT_EQ(LogCapture::field(ev[1], "command_id"), "01234567");
    EXPECT_EQ(LogCapture::field_names(ev[2]), (std::vector<std::string>{"stage", "code", "certainty"}));
    EXPECT_EQ(LogCapture::field(ev[2], "stage"), "delivery_poll");
    // Seven digits and the two bytes of é: a cut after eight bytes would leave half a character
    // and invalid UTF-8, so all ten bytes are kept.
    EXPECT_EQ(LogCapture::field(ev[3], "command_id"), "0123456\xc3\xa9z");
}

TEST(WarnSyncLimited, OncePerSixtySecondsForOneTime) {
    LogCapture logs;
    // The caller keeps the time of the last warning; while it is empty the first call logs at
    // once.
    std::optional<time::Instant> last;
    auto t0 = time::Instant{} + std::chrono::hours(1);
    warn_sync_limited(last, "station_sync", t0);
    ASSERT_EQ(last, t0);
    // A suppressed call leaves the stored time alone. If it moved the time, failures every ten
    // seconds would push the next warning back without end. The stage differs here too, so one
    // stored time limits all stages that share it.
    warn_sync_limited(last, "delivery_poll", t0 + std::chrono::seconds(10));
    EXPECT_EQ(last, t0);
    warn_sync_limited(last, "delivery_poll", t0 + std::chrono::milliseconds(59999));
    EXPECT_EQ(last, t0);
    // The limit includes its end: 59999 ms is still too early, exactly 60 s logs again.
    warn_sync_limited(last, "adapter_heartbeat", t0 + std::chrono::seconds(60));
    EXPECT_EQ(last, t0 + std::chrono::seconds(60));
    auto ev = logs.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].message, "station cloud operation failed");
    EXPECT_EQ(LogCapture::field_names(ev[0]), (std::vector<std::string>{"source", "stage", "code", "certainty"}));
    EXPECT_EQ(LogCapture::field(ev[0], "code"), "station_communication_lost");
    EXPECT_EQ(LogCapture::field(ev[1], "stage"), "adapter_heartbeat");
}

TEST(WarnSyncLimited, StoresTimeEvenWhenFilteredOut) {
    std::optional<time::Instant> last;
    // No LogCapture is alive in this test, so the stored time does not depend on an event being
    // captured.
    auto t0 = time::Instant{} + std::chrono::hours(2);
    warn_sync_limited(last, "station_sync", t0);
    EXPECT_EQ(last, t0);
}

}  // namespace
}  // namespace zelmorant

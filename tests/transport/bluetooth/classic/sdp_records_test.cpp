// Reading service records built in memory with libbluetooth's own API.
#include <cstdlib>

#include <gtest/gtest.h>

#include <bluetooth/bluetooth.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>

#include "transport/bluetooth/classic/sdp_records.hpp"

namespace zelmorant::transport::bluetooth::classic {
namespace {

// An empty optional leaves its attribute out of the record, so a case can show what the reader
// makes of a missing one. L2CAP is the exception: it is listed as a protocol whatever the spec
// says.
struct RecordSpec {
    std::optional<std::uint16_t> service_class;
    bool class_as_uuid128 = false;
    std::optional<std::uint16_t> profile;
    std::optional<std::string> name;
    std::optional<std::uint8_t> channel;
};

// A record as a device would publish it.
class Record {
public:
    // libbluetooth's lists hold only pointers, while the sdp_set_* calls build their own attribute
    // data from them. That is why locals can serve as list elements and why each list can be freed
    // as soon as its setter returns. Freeing with a null function releases the list nodes but not
    // the elements, which here live on the stack.
    explicit Record(const RecordSpec& spec) : record_(sdp_record_alloc()) {
        if (spec.service_class) {
            uuid_t u16;
            sdp_uuid16_create(&u16, *spec.service_class);
            uuid_t u = u16;
            // u starts as a copy of the short form, so without the flag that is what gets stored.
            // With it, the value is set into the Bluetooth base UUID: 0x1101 becomes
            // 00001101-0000-1000-8000-00805f9b34fb, which a reader has to treat as the same class.
            if (spec.class_as_uuid128) sdp_uuid16_to_uuid128(&u, &u16);
            sdp_list_t* classes = sdp_list_append(nullptr, &u);
            sdp_set_service_classes(record_, classes);
            sdp_list_free(classes, nullptr);
        }
        if (spec.profile) {
            sdp_profile_desc_t profile{};
            sdp_uuid16_create(&profile.uuid, *spec.profile);
            profile.version = 0x0102;
            sdp_list_t* profiles = sdp_list_append(nullptr, &profile);
            sdp_set_profile_descs(record_, profiles);
            sdp_list_free(profiles, nullptr);
        }
        // The two null arguments are the provider and the description, which are then left out, so
        // the name is the only text in the record.
        if (spec.name) sdp_set_info_attr(record_, spec.name->c_str(), nullptr, nullptr);
        uuid_t l2cap, rfcomm;
        sdp_uuid16_create(&l2cap, L2CAP_UUID);
        sdp_uuid16_create(&rfcomm, RFCOMM_UUID);
        // The access protocols are three lists deep: the outer list holds stacks, a stack holds
        // protocols, and a protocol is its UUID followed by its parameters. For channel 4 this
        // gives (((L2CAP), (RFCOMM, 4))), and without a channel (((L2CAP))).
        sdp_list_t* l2cap_list = sdp_list_append(nullptr, &l2cap);
        sdp_list_t* protocols = sdp_list_append(nullptr, l2cap_list);
        sdp_list_t* rfcomm_list = nullptr;
        sdp_data_t* channel = nullptr;
        if (spec.channel) {
            std::uint8_t id = *spec.channel;
            channel = sdp_data_alloc(SDP_UINT8, &id);
            rfcomm_list = sdp_list_append(nullptr, &rfcomm);
            // Appending to a list that already has a node keeps its head, so the results of these
            // two calls can be ignored.
            sdp_list_append(rfcomm_list, channel);
            sdp_list_append(protocols, rfcomm_list);
        }
        sdp_list_t* access = sdp_list_append(nullptr, protocols);
        sdp_set_access_protos(record_, access);
        sdp_list_free(access, nullptr);
        sdp_list_free(protocols, nullptr);
        sdp_list_free(l2cap_list, nullptr);
        // Still null when the spec has no channel; freeing a null list does nothing.
        sdp_list_free(rfcomm_list, nullptr);
        if (channel) sdp_data_free(channel);
    }
    ~Record() { sdp_record_free(record_); }
    const sdp_record_t* get() const { return record_; }

    std::vector<std::uint8_t> pdu() const {
        sdp_buf_t buffer{};
        // libbluetooth allocates buffer.data, and the caller has to free it, hence the copy into a
        // vector first. The check is an EXPECT because gtest's ASSERT macros work only in
        // functions that return void.
        EXPECT_EQ(sdp_gen_record_pdu(record_, &buffer), 0);
        std::vector<std::uint8_t> out(buffer.data, buffer.data + buffer.data_size);
        std::free(buffer.data);
        return out;
    }

    // The record as a search response carries it (libbluetooth leaves the
    // strings of a record built in memory unterminated; parsed ones are not).
    std::vector<SdpRecord> read_back() const {
        auto bytes = pdu();
        // The header has a single length byte, so the record must serialise to at most 255 bytes.
        // Larger input needs the 16-bit header that the tests below build.
        std::vector<std::uint8_t> response = {SDP_SEQ8, static_cast<std::uint8_t>(bytes.size())};
        response.insert(response.end(), bytes.begin(), bytes.end());
        return read_search_response(response);
    }

private:
    sdp_record_t* record_;
};

// Each spec is built, serialised, wrapped as a response and parsed again. The serial flag follows
// from the class, in either UUID form, or from the profile alone. Neither a printer-like name nor
// an RFCOMM channel sets it: "Receipt Printer" on channel 4 reads as not serial. A serial class
// without a channel keeps the flag and has an empty channel.
TEST(SdpRecords, ReadsTheSerialPortRuleInputs) {
    struct Case {
        const char* what;
        RecordSpec spec;
        bool serial;
        std::optional<std::string> name;
        std::optional<std::uint8_t> channel;
    };
    const Case cases[] = {
        {"serial port class", {SERIAL_PORT_SVCLASS_ID, false, {}, "SPP Dev", 1}, true, "SPP Dev", 1},
        {"serial port, 128-bit form", {SERIAL_PORT_SVCLASS_ID, true, {}, {}, 6}, true, {}, 6},
        {"serial port profile only", {0x1234, false, SERIAL_PORT_PROFILE_ID, "Thermal", 2}, true, "Thermal", 2},
        {"named printer service", {0x1234, false, {}, "Receipt Printer", 4}, false, "Receipt Printer", 4},
        {"no RFCOMM channel", {SERIAL_PORT_SVCLASS_ID, false, {}, "SPP", {}}, true, "SPP", {}},
        {"audio", {AUDIO_SINK_SVCLASS_ID, false, {}, "Audio Sink", {}}, false, "Audio Sink", {}},
    };
    for (const auto& c : cases) {
        Record record(c.spec);
        const auto records = record.read_back();
        // Has to stop the test on failure, since records[0] is read next.
        ASSERT_EQ(records.size(), 1u) << c.what;
        const SdpRecord& read = records[0];
        EXPECT_EQ(read.serial_port, c.serial) << c.what;
        EXPECT_EQ(read.name, c.name) << c.what;
        EXPECT_EQ(read.rfcomm_channel, c.channel) << c.what;
    }
}

TEST(SdpRecords, ReadsASearchResponse) {
    Record audio({AUDIO_SINK_SVCLASS_ID, false, {}, "Audio Sink", {}});
    Record printer({0x1234, false, {}, "Printer", 3});
    std::vector<std::uint8_t> lists;
    for (const auto* r : {&audio, &printer}) {
        // Records are joined back to back with no separator, so the reader has to find the second
        // one from the length of the first. The order here is the order expected of the results.
        auto pdu = r->pdu();
        lists.insert(lists.end(), pdu.begin(), pdu.end());
    }
    // A sequence of attribute lists, with a 16-bit length.
    std::vector<std::uint8_t> response = {SDP_SEQ16, static_cast<std::uint8_t>(lists.size() >> 8),
                                          static_cast<std::uint8_t>(lists.size() & 0xff)};
    // The header counts only the payload, high byte first: 300 bytes of lists would be announced
    // as 0x01, 0x2C.
    response.insert(response.end(), lists.begin(), lists.end());

    const auto records = read_search_response(response);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, "Audio Sink");
    // The audio record does have a protocol list, but it names only L2CAP, so there is no channel
    // to report.
    EXPECT_FALSE(records[0].rfcomm_channel);
    EXPECT_EQ(records[1].name, "Printer");
    EXPECT_EQ(records[1].rfcomm_channel, 3);

    // Truncated or empty input yields what could be read, never a fault.
    EXPECT_TRUE(read_search_response({}).empty());
    // Seven bytes are the outer header's three and the first four of the audio record, while the
    // header still announces the full length. Zero or one record is accepted, but the second must
    // not appear.
    const std::vector<std::uint8_t> cut(response.begin(), response.begin() + 7);
    EXPECT_LE(read_search_response(cut).size(), 1u);
}

TEST(SdpRecords, DamagedResponsesEndTheWalk) {
    Record printer({SERIAL_PORT_SVCLASS_ID, false, {}, "Printer", 3});
    auto pdu = printer.pdu();
    // Computes the outer length from what it is given, so that the damage in the cases built with
    // it lies inside the lists and not in the outer header.
    auto response_of = [](std::vector<std::uint8_t> lists) {
        std::vector<std::uint8_t> out = {SDP_SEQ16, static_cast<std::uint8_t>(lists.size() >> 8),
                                         static_cast<std::uint8_t>(lists.size() & 0xff)};
        out.insert(out.end(), lists.begin(), lists.end());
        return out;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> response;
        std::size_t records;
    };
    // Puts the damage after an intact record. A result of 1 shows both that the good record
    // survives and that nothing is made of the bytes after it.
    auto good_then = [&](std::vector<std::uint8_t> bad) {
        std::vector<std::uint8_t> lists = pdu;
        lists.insert(lists.end(), bad.begin(), bad.end());
        return response_of(lists);
    };
    // A length such as 0xFFFFFFF0 also probes the bounds check: added to an offset in 32-bit
    // arithmetic it would wrap round to a small number and seem to fit.
    const Case cases[] = {
        // 8 bytes: the service class list's sequence header lacks its length.
        {"cut nested header", {0x35, 0x06, 0x35, 0x04, 0x09, 0x00, 0x01, 0x35}, 0},
        {"good record, then a cut one", good_then({0x35, 0x04, 0x09, 0x00, 0x01, 0x36}), 1},
        {"good record, then a 32-bit length past the end", good_then({0x37, 0xFF, 0xFF, 0xFF, 0xF0}), 1},
        {"attribute id that is not a 16-bit integer", good_then({0x35, 0x03, 0x08, 0x01, 0x08}), 1},
        {"record that is not a sequence", good_then({0x08, 0x01}), 1},
        {"outer element not a sequence", {0x08, 0x01}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(read_search_response(c.response).size(), c.records) << c.what;
}

TEST(SdpRecords, ProtocolAlternativesAndChannelRange) {
    // ProtocolDescriptorList as alternatives of (L2CAP), (RFCOMM, 5) stacks.
    const std::vector<std::uint8_t> record = {
        0x35, 0x1B,                                      // attribute list
        0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01,  // service classes: 0x1101
        0x09, 0x00, 0x04, 0x3D, 0x0E,                    // protocols, as alternatives
        0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00,        // L2CAP
        0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x05,        // RFCOMM, channel 5
    };
    std::vector<std::uint8_t> response = {0x35, static_cast<std::uint8_t>(record.size())};
    response.insert(response.end(), record.begin(), record.end());
    // Not const, because the same variable takes the second reading below. The alternatives put
    // one more level around the protocol stack than the records built by Record have, and the
    // channel must be found there too.
    auto records = read_search_response(response);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].serial_port);
    EXPECT_EQ(records[0].rfcomm_channel, 5);
    EXPECT_FALSE(records[0].name);

    // The channel number is the last byte of the record, so this changes the channel and leaves
    // all the lengths valid. 31 is the first value above the range: the record must still be
    // returned, only without a channel.
    response.back() = 31;  // channels run from 1 to 30
    records = read_search_response(response);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].rfcomm_channel);
}

}  // namespace
}  // namespace zelmorant::transport::bluetooth::classic

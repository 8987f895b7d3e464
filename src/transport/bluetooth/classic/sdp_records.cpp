#include "transport/bluetooth/classic/sdp_records.hpp"

#include <cstdlib>
#include <memory>

#include <bluetooth/bluetooth.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>

namespace zelmorant::transport::bluetooth::classic {

namespace {

constexpr std::uint16_t kSerialPort = SERIAL_PORT_SVCLASS_ID;  // 0x1101

bool is_serial_port(const uuid_t* uuid) {
    uuid_t copy = *uuid;
    if (copy.type == SDP_UUID128) sdp_uuid128_to_uuid(&copy);  // base form to 16 bits
    if (copy.type == SDP_UUID16) return copy.value.uuid16 == kSerialPort;
    if (copy.type == SDP_UUID32) return copy.value.uuid32 == kSerialPort;
    return false;
}

// A list whose items were malloc'ed by libbluetooth.
struct ListOfMalloced {
    sdp_list_t* list = nullptr;
    ~ListOfMalloced() { sdp_list_free(list, std::free); }
};

// The access-protocol list: a list of lists.
struct ProtocolLists {
    sdp_list_t* list = nullptr;
    ~ProtocolLists() {
        for (sdp_list_t* p = list; p; p = p->next) sdp_list_free(static_cast<sdp_list_t*>(p->data), nullptr);
        sdp_list_free(list, nullptr);
    }
};

struct RecordDeleter {
    void operator()(sdp_record_t* r) const { sdp_record_free(r); }
};

}  // namespace

SdpRecord read_record(const sdp_record_t* record) {
    SdpRecord out;
    {
        ListOfMalloced classes;
        if (sdp_get_service_classes(record, &classes.list) == 0)
            for (sdp_list_t* p = classes.list; p; p = p->next)
                if (is_serial_port(static_cast<const uuid_t*>(p->data))) out.serial_port = true;
    }
    if (!out.serial_port) {
        ListOfMalloced profiles;
        if (sdp_get_profile_descs(record, &profiles.list) == 0)
            for (sdp_list_t* p = profiles.list; p; p = p->next)
                if (is_serial_port(&static_cast<const sdp_profile_desc_t*>(p->data)->uuid)) out.serial_port = true;
    }
    char name[256] = {};
    if (sdp_get_service_name(record, name, sizeof name - 1) == 0) out.name = std::string(name);
    ProtocolLists protocols;
    if (sdp_get_access_protos(record, &protocols.list) == 0) {
        const int channel = sdp_get_proto_port(protocols.list, RFCOMM_UUID);
        if (channel >= 1 && channel <= 30) out.rfcomm_channel = static_cast<std::uint8_t>(channel);
    }
    return out;
}

std::vector<SdpRecord> read_search_response(std::span<const std::uint8_t> response) {
    std::vector<SdpRecord> records;
    if (response.empty()) return records;
    std::uint8_t type = 0;
    int length = 0;
    const int size = static_cast<int>(response.size());
    const int header = sdp_extract_seqtype(response.data(), size, &type, &length);
    if (header <= 0 || length <= 0) return records;
    int offset = header;
    while (offset < size) {
        int used = 0;
        std::unique_ptr<sdp_record_t, RecordDeleter> record(
            sdp_extract_pdu(response.data() + offset, size - offset, &used));
        if (!record || used <= 0) break;
        records.push_back(read_record(record.get()));
        offset += used;
    }
    return records;
}

}  // namespace zelmorant::transport::bluetooth::classic

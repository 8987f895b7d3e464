#include "transport/bluetooth/classic/sdp_records.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace zelmorant::transport::bluetooth::classic {
namespace {

constexpr std::uint32_t kSerialPort = 0x1101;
constexpr std::uint32_t kRfcomm = 0x0003;
constexpr std::uint16_t kServiceClasses = 0x0001;
constexpr std::uint16_t kProtocols = 0x0004;
constexpr std::uint16_t kProfiles = 0x0009;
constexpr std::uint16_t kPrimaryName = 0x0100;
constexpr std::size_t kMaxName = 255;

// Data element types (the high five bits of an element's header).
enum Type : std::uint8_t { Nil = 0, Uint = 1, Int = 2, Uuid = 3, Text = 4, Bool = 5, Seq = 6, Alt = 7, Url = 8 };

// One data element: its type and the bytes of its value.
struct Element {
    std::uint8_t type = Nil;
    std::span<const std::uint8_t> value;
};

std::uint32_t big_endian(std::span<const std::uint8_t> bytes) {
    std::uint32_t v = 0;
    for (auto b : bytes) v = v << 8 | b;
    return v;
}

// The elements of a buffer, one after the other; an element whose header
// or value runs past the end stops the walk.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    bool done() const { return data_.empty(); }

    std::optional<Element> next() {
        if (data_.empty()) return std::nullopt;
        const std::uint8_t header = data_[0];
        const std::uint8_t type = header >> 3, size_index = header & 7;
        std::size_t offset = 1, length = 0;
        if (size_index < 5) {
            length = type == Nil ? 0 : std::size_t{1} << size_index;
        } else {
            const std::size_t width = std::size_t{1} << (size_index - 5);  // 1, 2 or 4 length bytes
            if (data_.size() < 1 + width) return fail();
            length = big_endian(data_.subspan(1, width));
            offset += width;
        }
        if (data_.size() - offset < length) return fail();
        Element e{type, data_.subspan(offset, length)};
        data_ = data_.subspan(offset + length);
        return e;
    }

private:
    std::optional<Element> fail() {
        data_ = {};
        return std::nullopt;
    }
    std::span<const std::uint8_t> data_;
};

// A UUID as its 16- or 32-bit value; a 128-bit one in the Bluetooth base
// form gives its short value.
std::optional<std::uint32_t> short_uuid(const Element& e) {
    if (e.type != Uuid) return std::nullopt;
    if (e.value.size() == 2 || e.value.size() == 4) return big_endian(e.value);
    static constexpr std::uint8_t kBase[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
    if (e.value.size() == 16 && std::equal(std::begin(kBase), std::end(kBase), e.value.begin() + 4))
        return big_endian(e.value.first(4));
    return std::nullopt;
}

bool is_list(const Element& e) {
    return e.type == Seq || e.type == Alt;
}

// Service classes: a list of UUIDs.
bool lists_serial_class(const Element& classes) {
    if (!is_list(classes)) return false;
    Reader r(classes.value);
    while (auto e = r.next())
        if (short_uuid(*e) == kSerialPort) return true;
    return false;
}

// Profile descriptors: a list of (UUID, version) lists.
bool lists_serial_profile(const Element& profiles) {
    if (!is_list(profiles)) return false;
    Reader r(profiles.value);
    while (auto profile = r.next()) {
        if (!is_list(*profile)) continue;
        Reader fields(profile->value);
        if (auto uuid = fields.next(); uuid && short_uuid(*uuid) == kSerialPort) return true;
    }
    return false;
}

// Protocol descriptors: a list of (UUID, parameters...) lists, or a list of
// such lists (alternatives), of which the first is read. RFCOMM's first
// parameter is its channel.
std::optional<std::uint8_t> rfcomm_channel(const Element& protocols) {
    if (!is_list(protocols)) return std::nullopt;
    Element stack = protocols;
    {
        Reader r(protocols.value);
        auto first = r.next();
        if (first && is_list(*first)) {
            Reader inner(first->value);
            if (auto head = inner.next(); head && is_list(*head)) stack = *first;
        }
    }
    Reader r(stack.value);
    while (auto protocol = r.next()) {
        if (!is_list(*protocol)) continue;
        Reader fields(protocol->value);
        auto uuid = fields.next();
        if (!uuid || short_uuid(*uuid) != kRfcomm) continue;
        auto channel = fields.next();
        if (!channel || channel->type != Uint || channel->value.size() > 2 || channel->value.empty())
            return std::nullopt;
        const std::uint32_t id = big_endian(channel->value);
        if (id >= 1 && id <= 30) return static_cast<std::uint8_t>(id);
        return std::nullopt;
    }
    return std::nullopt;
}

// The name as text up to its first NUL byte, at most 255 bytes.
std::optional<std::string> service_name(const Element& e) {
    if (e.type != Text) return std::nullopt;
    auto end = std::find(e.value.begin(), e.value.end(), std::uint8_t{0});
    std::string name(e.value.begin(), end);
    if (name.size() > kMaxName) name.resize(kMaxName);
    return name;
}

// One attribute list: (16-bit id, value) pairs. Nullopt when it is not one.
std::optional<SdpRecord> read_record(const Element& list) {
    if (list.type != Seq) return std::nullopt;
    SdpRecord out;
    bool serial_class = false, serial_profile = false;
    Reader r(list.value);
    while (!r.done()) {
        auto id = r.next();
        if (!id || id->type != Uint || id->value.size() != 2) return std::nullopt;
        auto value = r.next();
        if (!value) return std::nullopt;
        switch (big_endian(id->value)) {
            case kServiceClasses:
                serial_class = lists_serial_class(*value);
                break;
            case kProfiles:
                serial_profile = lists_serial_profile(*value);
                break;
            case kPrimaryName:
                out.name = service_name(*value);
                break;
            case kProtocols:
                out.rfcomm_channel = rfcomm_channel(*value);
                break;
            default:
                break;
        }
    }
    out.serial_port = serial_class || serial_profile;
    return out;
}

}  // namespace

std::vector<SdpRecord> read_search_response(std::span<const std::uint8_t> response) {
    std::vector<SdpRecord> records;
    Reader outer(response);
    auto lists = outer.next();
    if (!lists || lists->type != Seq) return records;
    Reader r(lists->value);
    while (auto list = r.next()) {
        auto record = read_record(*list);
        if (!record) break;
        records.push_back(std::move(*record));
    }
    return records;
}

}  // namespace zelmorant::transport::bluetooth::classic

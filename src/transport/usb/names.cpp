/*
 * Decides which queue names and device URIs are acceptable, and makes the names the station
 * registers or shows. The validators give a failure code and no cleaned text. A private queue name
 * depends on the URI alone, so the same URI leads to the same queue on each run. Display names are
 * searched for technical markers before they are cut to length.
 */
#include "transport/usb/names.hpp"

#include <utility>

#include "common/encoding.hpp"
#include "common/text.hpp"
#include "lib/openssl/digest.hpp"

namespace zelmorant::transport::usb {
namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = ascii_lower(c);
    return out;
}

constexpr std::size_t kMaxVisibleChars = 100;

}  // namespace

tl::expected<void, std::string> validate_queue_name(std::string_view raw) {
    const auto invalid = tl::unexpected<std::string>("usb_invalid_queue");
    const std::string_view queue = text::trim(raw);
    if (queue.empty() || queue.size() > 128) return invalid;
    // A leading "-" would read as an option on a tool's command line.
    if (!is_ascii_alnum(queue.front())) return invalid;
    for (char c : queue)
        if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return invalid;
    return {};
}

tl::expected<void, std::string> validate_usb_uri(std::string_view raw) {
    const auto invalid = tl::unexpected<std::string>("usb_invalid_uri");
    const std::string_view uri = text::trim(raw);
    if (uri.empty() || uri.size() > 2048) return invalid;
    if (uri.size() <= 6 || ascii_lower(uri.substr(0, 6)) != "usb://") return invalid;
    if (uri[6] == '/') return invalid;
    constexpr std::string_view forbidden = "\"$&';<>\\`|";
    for (char c : uri) {
        const auto u = static_cast<unsigned char>(c);
        if (u < '!' || u > '~' || forbidden.find(c) != std::string_view::npos) return invalid;
    }
    const std::string_view rest = uri.substr(6);
    if (rest.back() == '/' || rest.find("//") != std::string_view::npos) return invalid;
    return {};
}

Result<std::string> private_queue_name(std::string_view uri) {
    // Unchecked, a failure would name every device's queue alike.
    auto digest = openssl::sha256(uri);
    if (!digest) return fail(std::move(digest.error()).context("private queue name digest failed"));
    // 16 bytes give 32 hex digits, so with the 14-character prefix the name has 46 characters and
    // passes validate_queue_name.
    return std::string(kPrivateQueuePrefix) + encoding::hex_lower(std::span(*digest).first(16));
}

std::string safe_visible_name(std::optional<std::string_view> name) {
    if (!name) return std::string(kDefaultVisibleName);
    const std::string_view trimmed = text::trim(*name);
    const std::string lower = ascii_lower(trimmed);
    // One marker anywhere drops the whole name: "Printer VID:1234" becomes the default, since
    // cutting out the marker alone would leave the number behind.
    for (std::string_view marker :
         {"usb://", "zelmorant_usb_", "serial", "vid=", "vid:", "vendor id", "pid=", "pid:", "product id", "queue"})
        if (lower.find(marker) != std::string::npos) return std::string(kDefaultVisibleName);
    if (trimmed.empty()) return std::string(kDefaultVisibleName);
    return limit_visible_name(trimmed);
}

std::string limit_visible_name(std::string_view name) {
    std::size_t pos = 0;
    for (std::size_t chars = 0; chars < kMaxVisibleChars && pos < name.size(); ++chars) {
        std::size_t next = pos;
        // Going on by one byte keeps the loop moving. The cut falls between characters: 120
        // two-byte letters give 200 bytes.
        if (!text::decode_utf8(name, next)) next = pos + 1;  // an invalid byte counts as one
        pos = next;
    }
    if (pos == 0) return std::string(kDefaultVisibleName);
    return std::string(name.substr(0, pos));
}

}  // namespace zelmorant::transport::usb

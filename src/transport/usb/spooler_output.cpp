#include "transport/usb/spooler_output.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "transport/usb/names.hpp"

namespace zelmorant::transport::usb {
namespace {

// Lines end at a line feed; a carriage return before it is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return lines;
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::size_t find_ascii_nocase(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) return std::string_view::npos;
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        bool match = true;
        for (std::size_t j = 0; j < needle.size() && match; ++j)
            match = ascii_lower(haystack[i + j]) == ascii_lower(needle[j]);
        if (match) return i;
    }
    return std::string_view::npos;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && find_ascii_nocase(a, b) == 0;
}

// The end of the URI: the first white-space character or double quote.
std::size_t uri_end(std::string_view line, std::size_t start) {
    std::size_t pos = start;
    while (pos < line.size()) {
        if (line[pos] == '"') return pos;
        std::size_t next = pos;
        auto cp = text::decode_utf8(line, next);
        if (!cp) {
            ++pos;
            continue;
        }
        if (text::is_white_space(*cp)) return pos;
        pos = next;
    }
    return pos;
}

void sort_unique_by_uri(std::vector<UsbPrinter>& printers) {
    std::stable_sort(printers.begin(), printers.end(),
                     [](const UsbPrinter& a, const UsbPrinter& b) { return a.uri < b.uri; });
    printers.erase(std::unique(printers.begin(), printers.end(),
                               [](const UsbPrinter& a, const UsbPrinter& b) { return a.uri == b.uri; }),
                   printers.end());
}

}  // namespace

std::vector<UsbPrinter> parse_lpinfo_devices(std::string_view output) {
    std::vector<UsbPrinter> printers;
    for (std::string_view line : lines_of(output)) {
        const std::string_view head = line.substr(0, line.find('"'));
        const auto start = find_ascii_nocase(head, "usb://");
        if (start == std::string_view::npos) continue;
        if (start > 0) {
            const char before = line[start - 1];
            if (before != ' ' && before != '\t' && before != '\n' && before != '\f' && before != '\r') continue;
        }
        const auto end = uri_end(line, start);
        const std::string_view uri = text::trim(line.substr(start, end - start));
        if (!validate_usb_uri(uri)) continue;
        std::optional<std::string_view> name;
        const std::string_view rest = line.substr(end);
        const auto open = rest.find('"');
        if (open != std::string_view::npos) {
            const auto close = rest.find('"', open + 1);
            if (close != std::string_view::npos) {
                const auto inner = text::trim(rest.substr(open + 1, close - open - 1));
                if (!inner.empty()) name = inner;
            }
        }
        printers.push_back(UsbPrinter{std::string(uri), safe_visible_name(name), std::nullopt});
    }
    sort_unique_by_uri(printers);
    return printers;
}

std::vector<QueueBinding> parse_lpstat_usb_queues(std::string_view output) {
    constexpr std::string_view prefix = "device for ";
    std::vector<QueueBinding> bindings;
    for (std::string_view line : lines_of(output)) {
        if (!line.starts_with(prefix)) continue;
        const std::string_view rest = line.substr(prefix.size());
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos) continue;
        const auto queue = text::trim(rest.substr(0, colon));
        const auto uri = text::trim(rest.substr(colon + 1));
        if (!validate_queue_name(queue) || !validate_usb_uri(uri)) continue;
        bindings.push_back(QueueBinding{std::string(uri), std::string(queue)});
    }
    std::sort(bindings.begin(), bindings.end());
    bindings.erase(std::unique(bindings.begin(), bindings.end()), bindings.end());
    return bindings;
}

std::vector<UsbPrinter> merge_discovered_devices(std::vector<UsbPrinter> printers,
                                                 const std::vector<QueueBinding>& bindings) {
    std::vector<QueueBinding> sorted = bindings;
    std::sort(sorted.begin(), sorted.end());
    for (auto& printer : printers) {
        printer.queue.reset();
        const auto it =
            std::find_if(sorted.begin(), sorted.end(), [&](const QueueBinding& b) { return b.uri == printer.uri; });
        if (it != sorted.end()) printer.queue = it->queue;
    }
    sort_unique_by_uri(printers);
    return printers;
}

bool is_no_destinations_message(std::string_view output) {
    for (std::string_view line : lines_of(output)) {
        line = text::trim(line);
        while (line.starts_with("lpstat:")) line.remove_prefix(7);
        line = text::trim(line);
        while (!line.empty() && line.back() == '.') line.remove_suffix(1);
        if (equals_ascii_nocase(line, "no destinations added")) return true;
    }
    return false;
}

std::string decode_output(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t next = pos;
        if (text::decode_utf8(bytes, next)) {
            out.append(bytes.substr(pos, next - pos));
            pos = next;
        } else {
            out.append("\xEF\xBF\xBD");
            ++pos;
        }
    }
    return out;
}

}  // namespace zelmorant::transport::usb

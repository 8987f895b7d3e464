#pragma once

// Splits an ESC/POS stream back into the commands the station sends and the
// text lines between them, so that tests can check what a printer would do.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelmorant::testing {

struct StreamPart {
    enum Kind { Command, Line, Raster } kind;
    std::string text;  // a Line's bytes without its line feed; a Command's name
    int raster_row_bytes = 0;
    int raster_rows = 0;
    bool operator==(const StreamPart&) const = default;
};

inline StreamPart command(std::string name) {
    return {StreamPart::Command, std::move(name)};
}
inline StreamPart line(std::string text) {
    return {StreamPart::Line, std::move(text)};
}

// nullopt for bytes the station never sends (an unknown command, an
// unfinished line or raster).
inline std::optional<std::vector<StreamPart>> split_stream(const std::vector<std::uint8_t>& s) {
    std::vector<StreamPart> out;
    std::size_t i = 0;
    std::string current;
    bool in_line = false;
    auto at = [&](std::size_t k) -> int { return k < s.size() ? s[k] : -1; };
    while (i < s.size()) {
        std::uint8_t b = s[i];
        if (b == 0x0A) {
            out.push_back(line(current));
            current.clear();
            in_line = false;
            ++i;
        } else if (b == 0x1B || b == 0x1D) {
            if (in_line) return std::nullopt;  // commands only start lines here
            int c = at(i + 1);
            if (b == 0x1B && c == '@') {
                out.push_back(command("init"));
                i += 2;
            } else if (b == 0x1B && c == 'a' && at(i + 2) >= 0 && at(i + 2) <= 2) {
                out.push_back(command("align " + std::to_string(at(i + 2))));
                i += 3;
            } else if (b == 0x1B && c == 'E' && (at(i + 2) == 0 || at(i + 2) == 1)) {
                out.push_back(command(at(i + 2) ? "bold on" : "bold off"));
                i += 3;
            } else if (b == 0x1D && c == 'V' && at(i + 2) == 0) {
                out.push_back(command("cut"));
                i += 3;
            } else if (b == 0x1D && c == 'v' && at(i + 2) == '0' && at(i + 3) == 0 && i + 8 <= s.size()) {
                int row_bytes = s[i + 4] | s[i + 5] << 8;
                int rows = s[i + 6] | s[i + 7] << 8;
                std::size_t size = static_cast<std::size_t>(row_bytes) * rows;
                if (i + 8 + size > s.size()) return std::nullopt;
                out.push_back({StreamPart::Raster, {}, row_bytes, rows});
                i += 8 + size;
            } else {
                return std::nullopt;
            }
        } else {
            current.push_back(static_cast<char>(b));
            in_line = true;
            ++i;
        }
    }
    if (in_line) return std::nullopt;
    return out;
}

}  // namespace zelmorant::testing

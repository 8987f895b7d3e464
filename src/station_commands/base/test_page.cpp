/*
 * Lays out the printer test page as a list of actions and has the encoder turn it into bytes; the
 * paper width affects nothing but the length of the rule.
 */
#include "station_commands/base/test_page.hpp"

#include <string>
#include <vector>

#include "config/config.hpp"

namespace zelmorant::station_commands {

Result<escpos::Bytes> test_bytes(std::optional<std::uint64_t> paper_width_mm) {
    // An empty optional compares unequal to a number, so a missing width needs no check of its
    // own.
    const std::size_t rule = paper_width_mm == kWidePaperMm ? 48 : 32;
    const std::vector<escpos::Action> page{
        escpos::Begin{},
        escpos::Align{"center"},
        escpos::Bold{},
        escpos::Text{config::kProductName},
        escpos::ClearFormatting{},
        escpos::Text{"Impresora lista para usar"},
        escpos::Text{std::string(rule, '=')},
        escpos::FeedCutPaper{},
    };
    return escpos::encode(page);
}

}  // namespace zelmorant::station_commands

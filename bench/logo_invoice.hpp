#pragma once

// The invoice with a logo of the benchmarks, as the long-life benchmark's
// cloud lists it: a 640 x 500 grey PNG of noise (about 320 KB, so about
// 430 KB of payload text) and ten lines of text.

#include <stb/stb_image_write.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "common/json.hpp"

namespace zelmorant::bench {

inline json::Json logo_invoice_640x500() {
    static const std::string logo = [] {
        const int w = 640, h = 500;
        std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h);
        std::mt19937 noise(7);
        for (auto& p : px) p = static_cast<std::uint8_t>(noise());
        std::vector<std::uint8_t> png;
        auto append = [](void* context, void* data, int size) {
            auto* out = static_cast<std::vector<std::uint8_t>*>(context);
            auto* bytes = static_cast<std::uint8_t*>(data);
            out->insert(out->end(), bytes, bytes + size);
        };
        stbi_write_png_to_func(append, &png, w, h, 1, px.data(), w);
        return "data:image/png;base64," + encoding::base64_encode(png);
    }();
    json::Json actions = json::Json::array();
    actions.push_back({{"action", "begin"}});
    actions.push_back({{"action", "image"}, {"value", logo}});
    for (int i = 0; i < 10; ++i) actions.push_back({{"action", "text"}, {"value", "Artículo " + std::to_string(i)}});
    actions.push_back({{"action", "feedCutPaper"}});
    return {{"document_type", "factura"}, {"actions", actions}};
}

}  // namespace zelmorant::bench

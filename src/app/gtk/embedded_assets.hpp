#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zelmorant::app {

// One page asset as the build embedded it: Brotli-compressed bytes.
struct EmbeddedAsset {
    std::string_view path;       // "/index.html", "/assets/..."
    std::string_view mime_type;  // served Content-Type
    std::span<const std::uint8_t> brotli;
};

// What the build embeds (generated from the built page and the icon).
struct EmbeddedAssetSet {
    std::span<const EmbeddedAsset> assets;
    // Hash sources of the page script as served, e.g. "'sha256-...'".
    std::span<const std::string_view> global_script_hashes;
    // The 512 x 512 RGBA application icon, Brotli-compressed.
    std::span<const std::uint8_t> icon_rgba_brotli;
    std::uint32_t icon_width = 0;
    std::uint32_t icon_height = 0;
};

const EmbeddedAssetSet& embedded_assets();

}  // namespace zelmorant::app

// delivery::encode on a large order ticket and on an invoice with a big logo.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <malloc.h>

#include <benchmark/benchmark.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "delivery/documents.hpp"

namespace {

using namespace zelmorant;

json::Json large_ticket() {
    json::Json items = json::Json::array();
    for (int i = 0; i < 200; ++i) {
        json::Json modifiers = json::Json::array();
        for (int m = 0; m < i % 3; ++m)
            modifiers.push_back({{"quantity", 0.5 * (m + 1)}, {"name", "Extra de queso fundido número " + std::to_string(m)}});
        items.push_back({{"quantity", i % 4 + 1},
                         {"name", "Plato especial de la casa con guarnición " + std::to_string(i)},
                         {"notes", {"sin cebolla", "término medio, salsa aparte por favor"}},
                         {"modifiers", modifiers}});
    }
    return {{"document_type", "comanda"},
            {"created_at", "2025-03-05T20:07:00Z"},
            {"paper_width_mm", 80},
            {"print", {{"business_name", "Restaurante Zelmorant"}, {"area_name", "Terraza"},
                       {"table_name", "12"}, {"server_name", "Ana"}}},
            {"items", items}};
}

void append_to(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    auto* p = static_cast<std::uint8_t*>(data);
    out->insert(out->end(), p, p + size);
}

// A 1000 x 3000 RGBA logo: rings and bands in colour on a transparent ground.
const std::vector<std::uint8_t>& logo_png() {
    static const std::vector<std::uint8_t> file = [] {
        const int w = 1000, h = 3000;
        std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
                double r = std::hypot(x - 500.0, (y % 1000) - 500.0);
                bool inside = r < 480;
                bool ring = static_cast<int>(r / 24) % 2 == 0;
                p[0] = static_cast<std::uint8_t>(ring ? 40 : 200 + x % 50);
                p[1] = static_cast<std::uint8_t>((y / 3) % 256);
                p[2] = static_cast<std::uint8_t>(ring ? 90 : 230);
                p[3] = inside ? 255 : (y / 100 % 2 ? 0 : 128);
            }
        std::vector<std::uint8_t> out;
        stbi_write_png_to_func(append_to, &out, w, h, 4, px.data(), w * 4);
        return out;
    }();
    return file;
}

json::Json invoice_with_logo() {
    json::Json actions = json::Json::array();
    actions.push_back({{"action", "begin"}});
    actions.push_back({{"action", "align"}, {"value", "center"}});
    actions.push_back({{"action", "image"}, {"value", "data:image/png;base64," + encoding::base64_encode(logo_png())}});
    actions.push_back({{"action", "clearFormatting"}});
    for (int i = 0; i < 30; ++i)
        actions.push_back({{"action", "text"}, {"value", "Artículo " + std::to_string(i) + "      Q 25.00"}});
    actions.push_back({{"action", "feedCutPaper"}});
    return {{"document_type", "factura"}, {"actions", actions}};
}

// Resident set figures of this process, in KiB (0 when unknown).
long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    const std::string prefix = key;
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return 0;
}

// Restarts the peak resident set count; false where the kernel refuses.
bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

void BM_ComandaTicket200Items(benchmark::State& state) {
    const json::Json payload = large_ticket();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = delivery::encode(payload);
        if (!r) state.SkipWithError(r.error().message().c_str());
        bytes = r ? r->size() : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["stream_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ComandaTicket200Items)->Unit(benchmark::kMicrosecond);

void BM_FacturaPngLogo1000x3000(benchmark::State& state) {
    const json::Json payload = invoice_with_logo();
    bool peak_known = reset_peak();
    const long base = status_kib("VmRSS:");
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = delivery::encode(payload);
        if (!r) state.SkipWithError(r.error().message().c_str());
        bytes = r ? r->size() : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["stream_bytes"] = static_cast<double>(bytes);
    state.counters["png_bytes"] = static_cast<double>(logo_png().size());
    if (peak_known) state.counters["peak_rss_added_MiB"] = (status_kib("VmHWM:") - base) / 1024.0;
}
BENCHMARK(BM_FacturaPngLogo1000x3000)->Unit(benchmark::kMillisecond);

// The decode alone, for comparison with the whole image path.
void BM_DecodePngLogoOnly(benchmark::State& state) {
    const auto& file = logo_png();
    for (auto _ : state) {
        int w, h, n;
        stbi_uc* px = stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &w, &h, &n, 2);
        if (!px) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(px);
        stbi_image_free(px);
    }
}
BENCHMARK(BM_DecodePngLogoOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Large buffers always get their own mapping, returned at once when
    // freed, so that the peak resident set shows what one encode needs.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

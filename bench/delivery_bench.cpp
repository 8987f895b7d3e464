// delivery::encode on a large order ticket and on an invoice with a big logo.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <random>

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stb/stb_image_write.h>
#include <sys/resource.h>
#include <zlib.h>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "delivery/documents.hpp"
#include "lib/jpeg/reader.hpp"
#include "lib/png/reader.hpp"
#include "logo_invoice.hpp"

namespace {

using namespace zelmorant;

// Builds synthetic order tickets and invoices, PNG and JPEG images included, and measures what
// delivery::encode, delivery::render and the bare image decoders cost on them. The inputs come
// from fixed formulas and seeds, so two runs measure the same pixels. Costly inputs sit in
// function-local statics and are built on first use, which the benchmarks trigger before they take
// a memory or fault baseline. Some benchmarks encode a parsed payload on their own thread; the
// others hand stored JSON text to a pool worker through render_once. Kernel counters for resident
// memory and page faults are read before and after the loop and reported beside the times.
json::Json large_ticket() {
    json::Json items = json::Json::array();
    for (int i = 0; i < 200; ++i) {
        json::Json modifiers = json::Json::array();
        // i % 3 gives items 0, 1 or 2 modifiers in turn, so the empty array is covered too; over
        // 200 items that makes 199 modifiers, with quantities 0.5 and 1.
        for (int m = 0; m < i % 3; ++m)
            modifiers.push_back(
                {{"quantity", 0.5 * (m + 1)}, {"name", "Extra de queso fundido número " + std::to_string(m)}});
        items.push_back({{"quantity", i % 4 + 1},
                         {"name", "Plato especial de la casa con guarnición " + std::to_string(i)},
                         {"notes", {"sin cebolla", "término medio, salsa aparte por favor"}},
                         {"modifiers", modifiers}});
    }
    return {{"document_type", "comanda"},
            {"created_at", "2025-03-05T20:07:00Z"},
            {"paper_width_mm", 80},
            {"print",
             {{"business_name", "Restaurante Zelmorant"},
              {"area_name", "Terraza"},
              {"table_name", "12"},
              {"server_name", "Ana"}}},
            {"items", items}};
}

// Write callback for stb_image_write, which may hand over one file in several pieces: it must
// append, not assign. `context` has to be the byte vector passed to the stb call.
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
                // The cast widens before the multiplication, so the index is computed in size_t;
                // the whole buffer is 12,000,000 bytes.
                std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
                // y % 1000 repeats the figure three times down the image, centred at y = 500, 1500
                // and 2500.
                double r = std::hypot(x - 500.0, (y % 1000) - 500.0);
                bool inside = r < 480;
                // Bands are 24 pixels wide: r = 30 gives 1, an odd band, and r = 50 gives 2, a
                // ring.
                bool ring = static_cast<int>(r / 24) % 2 == 0;
                p[0] = static_cast<std::uint8_t>(ring ? 40 : 200 + x % 50);
                p[1] = static_cast<std::uint8_t>((y / 3) % 256);
                p[2] = static_cast<std::uint8_t>(ring ? 90 : 230);
                // Outside the circles alpha alternates by strips of 100 rows: rows 0 to 99 get
                // 128, rows 100 to 199 get 0. The image thus holds opaque, half-transparent and
                // fully transparent pixels.
                p[3] = inside ? 255 : (y / 100 % 2 ? 0 : 128);
            }
        std::vector<std::uint8_t> out;
        stbi_write_png_to_func(append_to, &out, w, h, 4, px.data(), w * 4);
        return out;
    }();
    return file;
}

// A 600 x 2000 colour photograph stand-in: smooth shading, fine texture and
// noise, saved at quality 90.
const std::vector<std::uint8_t>& photo_jpeg() {
    static const std::vector<std::uint8_t> file = [] {
        const int w = 600, h = 2000;
        std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3);
        std::uint32_t seed = 12345;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Unsigned arithmetic wraps modulo 2^32, which this generator relies on; a signed
                // seed would overflow. The fixed start value repeats the same noise in each run.
                seed = seed * 1664525u + 1013904223u;
                // The top five bits give 0 to 31, so the noise runs from -16 to 15.
                const int noise = static_cast<int>(seed >> 27) - 16;
                std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
                const double shade = 128 + 100 * std::sin(x / 37.0) * std::cos(y / 53.0);
                // Clamped while still a double, because converting an out-of-range double to
                // uint8_t is undefined. Shade lies between 28 and 228, so red with noise stays in
                // range, but green can fall below 0: 28 * 0.8 - 20 - 16 is about -14.
                p[0] = static_cast<std::uint8_t>(std::clamp(shade + noise, 0.0, 255.0));
                p[1] = static_cast<std::uint8_t>(
                    std::clamp(shade * 0.8 + 20 * std::sin(x * y / 900.0) + noise, 0.0, 255.0));
                p[2] = static_cast<std::uint8_t>(std::clamp(255 - shade + noise, 0.0, 255.0));
            }
        std::vector<std::uint8_t> out;
        stbi_write_jpg_to_func(append_to, &out, w, h, 3, px.data(), 90);
        return out;
    }();
    return file;
}

// `data_url` goes into the image action unchanged; callers pass a full data URL or bare base64.
// The 30 text lines after the image make the encoder handle both kinds of content in one stream.
json::Json invoice_with_image(const std::string& data_url) {
    json::Json actions = json::Json::array();
    actions.push_back({{"action", "begin"}});
    actions.push_back({{"action", "align"}, {"value", "center"}});
    actions.push_back({{"action", "image"}, {"value", data_url}});
    actions.push_back({{"action", "clearFormatting"}});
    for (int i = 0; i < 30; ++i)
        actions.push_back({{"action", "text"}, {"value", "Artículo " + std::to_string(i) + "      Q 25.00"}});
    actions.push_back({{"action", "feedCutPaper"}});
    return {{"document_type", "factura"}, {"actions", actions}};
}

json::Json invoice_with_logo() {
    return invoice_with_image("data:image/png;base64," + encoding::base64_encode(logo_png()));
}

// PNG stores its integers with the high byte first: 16384 is 0x00004000 and is written as 00 00 40
// 00.
void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// The length counts the data alone, while the CRC covers the type and the data, hence the joined
// `body`. `type` must point to at least four characters. Empty data is valid and gives a 12-byte
// chunk, as for IEND.
void put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put_be32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// A PNG whose rows (filter byte included) come from `row`, deflated at
// `level` one row at a time.
template <class RowFn>
std::vector<std::uint8_t> streamed_png(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t type,
                                       std::size_t row_bytes, int level, RowFn row) {
    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<std::uint8_t> ihdr;
    put_be32(ihdr, w);
    put_be32(ihdr, h);
    // After depth and colour type come compression, filter method and interlace, all 0; with the
    // two sizes this makes the 13 bytes an IHDR must have.
    ihdr.insert(ihdr.end(), {depth, type, 0, 0, 0});
    put_chunk(out, "IHDR", ihdr);
    // Zeroed fields select zlib's default allocation functions and must be set before deflateInit.
    z_stream z{};
    deflateInit(&z, level);
    std::vector<std::uint8_t> raw(row_bytes + 1), idat, buf(1 << 20);
    // Runs h + 1 times: the extra pass at y == h supplies no input and only finishes the stream,
    // flushing what deflate still holds.
    for (std::uint32_t y = 0; y <= h; ++y) {
        if (y < h) {
            // Filter byte 0 means the row is stored unfiltered. `raw` is reused between rows, so
            // `row` must write all of its row_bytes or the previous row's bytes remain.
            raw[0] = 0;
            row(y, raw.data() + 1);
        }
        z.next_in = raw.data();
        z.avail_in = y < h ? static_cast<uInt>(raw.size()) : 0;
        int flush = y < h ? Z_NO_FLUSH : Z_FINISH;
        do {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            deflate(&z, flush);
            // A full output buffer may mean that more output is waiting, so deflate is called
            // again until it leaves room. Only the part written in this call is appended: buffer
            // size minus avail_out.
            idat.insert(idat.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    put_chunk(out, "IDAT", idat);
    put_chunk(out, "IEND", {});
    return out;
}

// Near the size limits: 16384 x 3051 RGBA with detail that compresses to
// about a sixth, so that its payload is some 45 MB.
const std::string& near_limit_payload() {
    static const std::string text = [] {
        const std::uint32_t w = 16384, h = 3051;
        std::uint32_t seed = 99;
        // A row is 16384 * 4 = 65536 bytes, about 200 MB for the image, which is why it is
        // deflated row by row. The seed is captured by reference and runs on from row to row, so
        // the file depends on rows being produced in order.
        auto file = streamed_png(w, h, 8, 6, w * 4, 1, [&](std::uint32_t y, std::uint8_t* p) {
            for (std::uint32_t x = 0; x < w; ++x, p += 4) {
                seed = seed * 1664525u + 1013904223u;
                // Tiles of 64 x 64 pixels alternate between dark and light; the two random low
                // bits in one channel keep them from compressing away to almost nothing.
                const bool ink = ((x / 64 + y / 64) % 2) == 0;
                p[0] = static_cast<std::uint8_t>(ink ? (seed >> 24) & 0x3 : 230);
                p[1] = static_cast<std::uint8_t>(ink ? 40 : 230 + ((seed >> 16) & 0x3));
                p[2] = static_cast<std::uint8_t>(ink ? 60 : 230);
                p[3] = static_cast<std::uint8_t>(y % 7 == 0 ? 0 : 255);
            }
        });
        return json::dump(invoice_with_image("data:image/png;base64," + encoding::base64_encode(file)));
    }();
    return text;
}

// 16-bit RGBA at the size limit (16384 x 3051), all zero: a small file that
// inflates to 400 MB of samples.
const std::string& sixteen_bit_payload() {
    static const std::string text = [] {
        const std::uint32_t w = 16384, h = 3051;
        // Eight bytes per pixel make 131072 per row, and 3051 rows make 399,900,672 bytes.
        auto file = streamed_png(w, h, 16, 6, static_cast<std::size_t>(w) * 8, 9,
                                 [&](std::uint32_t, std::uint8_t* p) { std::fill(p, p + w * 8, 0); });
        return json::dump(invoice_with_image(encoding::base64_encode(file)));
    }();
    return text;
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
    // On Linux, writing 5 here resets VmHWM to the current resident size. The flush forces the
    // write out now, so that a refusal shows in the stream's state before it is returned.
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// The count is cumulative, so callers subtract an earlier reading. `who` selects the calling
// thread (RUSAGE_THREAD) or the whole process (RUSAGE_SELF).
long minor_faults(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_minflt;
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
    // Read after the payload exists, so the logo, its base64 text and the JSON count towards the
    // base and not towards the added peak.
    const long base = status_kib("VmRSS:");
    // The thread's own count is enough here because encode is called on this thread.
    const long faults = minor_faults(RUSAGE_THREAD);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = delivery::encode(payload);
        if (!r) state.SkipWithError(r.error().message().c_str());
        bytes = r ? r->size() : 0;
        benchmark::DoNotOptimize(r);
    }
    state.counters["minor_faults"] =
        static_cast<double>(minor_faults(RUSAGE_THREAD) - faults) / static_cast<double>(state.iterations());
    state.counters["stream_bytes"] = static_cast<double>(bytes);
    state.counters["png_bytes"] = static_cast<double>(logo_png().size());
    if (peak_known) state.counters["peak_rss_added_MiB"] = (status_kib("VmHWM:") - base) / 1024.0;
}
BENCHMARK(BM_FacturaPngLogo1000x3000)->Unit(benchmark::kMillisecond);

// The decode alone (every row, as the image path reads it), for comparison
// with the whole image path.
void BM_DecodePngLogoOnly(benchmark::State& state) {
    const auto& file = logo_png();
    for (auto _ : state) {
        // The reader hands out rows in sequence, so each iteration opens a new one; opening it and
        // allocating the row buffer are part of the measured time.
        auto reader = png::Reader::open(file, {});
        if (!reader) state.SkipWithError(reader.error().message().c_str());
        std::vector<std::uint8_t> row(static_cast<std::size_t>(reader->width()) * reader->channels());
        for (int y = 0; y < reader->height(); ++y)
            if (!reader->read_row(row.data())) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(row);
    }
}
BENCHMARK(BM_DecodePngLogoOnly)->Unit(benchmark::kMillisecond);

void BM_FacturaJpegPhoto600x2000(benchmark::State& state) {
    const json::Json payload = invoice_with_image("data:image/jpeg;base64," + encoding::base64_encode(photo_jpeg()));
    const long faults = minor_faults(RUSAGE_THREAD);
    for (auto _ : state) {
        auto r = delivery::encode(payload);
        if (!r) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.counters["minor_faults"] =
        static_cast<double>(minor_faults(RUSAGE_THREAD) - faults) / static_cast<double>(state.iterations());
    state.counters["jpeg_bytes"] = static_cast<double>(photo_jpeg().size());
}
BENCHMARK(BM_FacturaJpegPhoto600x2000)->Unit(benchmark::kMillisecond);

void BM_DecodeJpegPhotoOnly(benchmark::State& state) {
    const auto& file = photo_jpeg();
    for (auto _ : state) {
        auto reader = jpeg::Reader::open(file, {}, 100);
        // start() has to succeed before rows are read; the || skips it when open has failed.
        if (!reader || !reader->start()) state.SkipWithError("decode failed");
        std::vector<std::uint8_t> row(static_cast<std::size_t>(reader->width()) * reader->channels());
        for (int y = 0; y < reader->height(); ++y)
            if (!reader->read_row(row.data())) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(row);
    }
}
BENCHMARK(BM_DecodeJpegPhotoOnly)->Unit(benchmark::kMillisecond);

// One render of a copy of `text` (the copy untimed) on a blocking-pool
// worker, as a delivery renders it; the render's minor page faults on its
// thread are added to `faults`.
void render_once(benchmark::State& state, const std::string& text, long& faults) {
    state.PauseTiming();
    std::string copy = text;
    state.ResumeTiming();
    // The star takes off the pool call's own result, leaving render's result in `r` for the check
    // below. The lambda is mutable because it moves the copy on into render.
    auto r = *runtime::run_blocking_for(std::chrono::hours(1), [copy = std::move(copy), &faults]() mutable {
        // Read inside the lambda, since RUSAGE_THREAD counts the thread that calls it; outside, it
        // would count the benchmark's thread, not the worker.
        const long before = minor_faults(RUSAGE_THREAD);
        auto out = delivery::render(std::move(copy));
        faults += minor_faults(RUSAGE_THREAD) - before;
        return out;
    });
    if (!r) state.SkipWithError(r.error().chain_text().c_str());
    benchmark::DoNotOptimize(r);
}

// The stored text of a large invoice through what a delivery does with it
// (parse, encode) where the cycle does it, on a blocking-pool worker, with
// the peak resident set it adds.
void render_stored(benchmark::State& state, const std::string& text) {
    const long base = status_kib("VmRSS:");
    // Building the payload may have needed far more memory than a render; without this restart
    // that older peak would be reported. The text copies made in the loop do count towards the new
    // peak, though their time does not.
    bool peak_known = reset_peak();
    double peak = 0;
    long render_faults = 0;
    for (auto _ : state) {
        render_once(state, text, render_faults);
    }
    if (peak_known) peak = (status_kib("VmHWM:") - base) / 1024.0;
    state.counters["render_minor_faults"] =
        static_cast<double>(render_faults) / static_cast<double>(state.iterations());
    state.counters["payload_MB"] = static_cast<double>(text.size()) / 1e6;
    if (peak_known) state.counters["peak_rss_added_MiB"] = peak;
    // Free bytes the C library's allocator holds after the runs, a sign of how much memory renders
    // leave behind in the process.
    state.counters["arena_free_MiB"] = static_cast<double>(mallinfo2().fordblks) / (1024.0 * 1024.0);
}

// The logo invoice of the long-life benchmark, stored as text.
const std::string& logo_invoice_640x500() {
    // The bench:: qualifier is needed: unqualified, the name would find this function and call
    // itself while its static is being initialised.
    static const std::string text = json::dump(bench::logo_invoice_640x500());
    return text;
}

// That invoice through delivery::render on a blocking-pool worker, as a
// delivery renders it, with the minor page faults of each render on its
// thread and of the whole process per iteration (the copy of the stored
// text included).
void BM_LogoInvoice640x500Render(benchmark::State& state) {
    const std::string& text = logo_invoice_640x500();
    long render_faults = 0;
    // Taken after the stored text is built, so making it is not counted. RUSAGE_SELF covers all
    // threads, including the worker and this thread's copying.
    const long process_before = minor_faults(RUSAGE_SELF);
    for (auto _ : state) {
        render_once(state, text, render_faults);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["render_minor_faults"] = static_cast<double>(render_faults) / n;
    state.counters["process_minor_faults"] = static_cast<double>(minor_faults(RUSAGE_SELF) - process_before) / n;
    state.counters["arena_free_MiB"] = static_cast<double>(mallinfo2().fordblks) / (1024.0 * 1024.0);
}
// Real time is used because the rendering happens on a worker, and this thread's CPU time would
// leave it out.
BENCHMARK(BM_LogoInvoice640x500Render)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NearLimitPngPayload16384x3051(benchmark::State& state) {
    // The argument is evaluated before render_stored starts, so the payload is complete when the
    // memory baseline is read.
    render_stored(state, near_limit_payload());
}
// A fixed count keeps the library from repeating this heavy benchmark while it searches for a
// suitable number of iterations.
BENCHMARK(BM_NearLimitPngPayload16384x3051)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SixteenBitRgbaPngAtSizeLimit(benchmark::State& state) {
    render_stored(state, sixteen_bit_payload());
}
BENCHMARK(BM_SixteenBitRgbaPngAtSizeLimit)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

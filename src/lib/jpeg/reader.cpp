/*
 * Decodes a JPEG in memory through libjpeg and turns its error exits into results. The calls must
 * come in the order open, start, then read_row once for each row. libjpeg reports an error through
 * callbacks that write a text into State and longjmp back to the small wrapper function that made
 * the call, which then returns false. A progress callback limits the number of scans and lets the
 * meter stop the work between rows. After a failed decode step, the stored message answers later
 * reads.
 */
#include "lib/jpeg/reader.hpp"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <string>

#include <jerror.h>
#include <jpeglib.h>

namespace zelmorant::jpeg {

// libjpeg keeps pointers to members of this struct, so it must stay at one address. It lives on
// the heap, and moving a Reader moves only the pointer to it.
struct Reader::State {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr errors{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = "damaged JPEG";
    Reader::Meter meter;
    int max_scans = 0;
    int metered_scan = 0;  // the last scan whose samples were told
    bool created = false;
    bool failed = false;

    ~State() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

namespace {

using State = Reader::State;

State& state_of(j_common_ptr c) {
    return *static_cast<State*>(c->client_data);
}

// Usable only while a wrapper that has called setjmp is still running, as in the progress
// callback; the jump would otherwise land in a function that has returned.
[[noreturn]] void stop(State& s, const char* why) {
    std::snprintf(s.message, sizeof s.message, "%s", why);
    std::longjmp(s.jump, 1);
}

// Samples a scan goes through: every block of its components, with the MCU
// padding of an interleaved scan.
std::uint64_t scan_samples(const jpeg_decompress_struct& d) {
    if (d.comps_in_scan < 1 || d.comps_in_scan > MAX_COMPS_IN_SCAN) return 0;
    std::uint64_t blocks = 0;
    // A scan of a single component is not interleaved, so it holds just that component's own
    // blocks, without MCU padding.
    if (d.comps_in_scan == 1) {
        const jpeg_component_info& c = *d.cur_comp_info[0];
        blocks = std::uint64_t{c.width_in_blocks} * std::uint64_t{c.height_in_blocks};
    } else {
        auto up = [](std::uint64_t a, std::uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; };
        // For 100x50 pixels with sampling 2x2, 1x1 and 1x1, an MCU covers 16x16 pixels: 7 * 4 = 28
        // MCUs of 6 blocks give 168 blocks, or 10752 samples.
        const std::uint64_t mcus = up(d.image_width, std::uint64_t{8} * static_cast<unsigned>(d.max_h_samp_factor)) *
                                   up(d.image_height, std::uint64_t{8} * static_cast<unsigned>(d.max_v_samp_factor));
        std::uint64_t per_mcu = 0;
        for (int i = 0; i < d.comps_in_scan; ++i)
            per_mcu += static_cast<std::uint64_t>(d.cur_comp_info[i]->h_samp_factor) *
                       static_cast<std::uint64_t>(d.cur_comp_info[i]->v_samp_factor);
        blocks = mcus * per_mcu;
    }
    return blocks * DCTSIZE2;
}

}  // namespace

// Each call into libjpeg sits in a function of its own with no C++ object
// alive, so that the longjmp of an error skips no destructor.
static bool create(State* s) {
    if (setjmp(s->jump)) return false;
    jpeg_create_decompress(&s->cinfo);
    // Set only once the create has succeeded, so the destructor does not destroy a decoder that
    // was not set up.
    s->created = true;
    return true;
}

static bool read_header(State* s) {
    if (setjmp(s->jump)) return false;
    jpeg_read_header(&s->cinfo, TRUE);
    return true;
}

static bool start_decompress(State* s) {
    if (setjmp(s->jump)) return false;
    jpeg_start_decompress(&s->cinfo);
    return true;
}

static bool read_scanline(State* s, std::uint8_t* row) {
    if (setjmp(s->jump)) return false;
    JSAMPROW rows[] = {row};
    // If no row arrives and no error was raised, the caller reports whatever the message holds, at
    // first its initial text.
    return jpeg_read_scanlines(&s->cinfo, rows, 1) == 1;
}

bool has_signature(std::span<const std::uint8_t> file) {
    return file.size() >= 3 && file[0] == 0xFF && file[1] == 0xD8 && file[2] == 0xFF;
}

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::open(std::span<const std::uint8_t> file, Meter meter, int max_scans) {
    if (!has_signature(file)) return fail("not a JPEG file");
    auto s = std::make_unique<State>();
    s->meter = std::move(meter);
    s->max_scans = max_scans;
    // Fills the whole table with the default handlers, so the replacements below must come after
    // it.
    s->cinfo.err = jpeg_std_error(&s->errors);
    // libjpeg does not expect this handler to return; the default one would end the process.
    s->errors.error_exit = [](j_common_ptr c) {
        State& st = state_of(c);
        (*c->err->format_message)(c, st.message);
        std::longjmp(st.jump, 1);
    };
    // The default handler prints to stderr.
    s->errors.output_message = [](j_common_ptr) {};
    // Data that ends before the image does is damaged, not an image with a
    // grey rest; other warnings pass.
    s->errors.emit_message = [](j_common_ptr c, int level) {
        // A negative level marks a warning. Going through error_exit formats its text and leaves
        // the decoder.
        if (level < 0 && (c->err->msg_code == JWRN_JPEG_EOF || c->err->msg_code == JWRN_HIT_MARKER))
            (*c->err->error_exit)(c);
    };
    // Needed before the create, since an error in there already reaches the state through this
    // pointer.
    s->cinfo.client_data = s.get();
    if (!create(s.get())) return fail(std::string(s->message));
    s->cinfo.client_data = s.get();
    s->progress.progress_monitor = [](j_common_ptr c) {
        State& st = state_of(c);
        auto* d = reinterpret_cast<j_decompress_ptr>(c);
        // Scans count from 1, so with a limit of 100 the scan numbered 101 stops the decode.
        if (d->input_scan_number > st.max_scans) stop(st, "too many scans");
        if (!st.meter) return;
        // Called between the rows of each scan: a new scan is told once, at
        // its start, and every call lets the meter check its clock.
        std::uint64_t samples = 0;
        if (d->input_scan_number != st.metered_scan) {
            st.metered_scan = d->input_scan_number;
            samples = scan_samples(*d);
        }
        if (const char* why = st.meter(samples)) stop(st, why);
    };
    // Installed after the create, which clears the struct's other fields.
    s->cinfo.progress = &s->progress;
    // Keeps a pointer to the bytes and does not copy them.
    jpeg_mem_src(&s->cinfo, file.data(), static_cast<unsigned long>(file.size()));
    if (!read_header(s.get())) return fail(std::string(s->message));
    return Reader(std::move(s));
}

int Reader::width() const {
    return static_cast<int>(state_->cinfo.image_width);
}
int Reader::height() const {
    return static_cast<int>(state_->cinfo.image_height);
}

// Depends on the file's own colour space, which the header gives, so it is valid before start.
int Reader::channels() const {
    auto space = state_->cinfo.jpeg_color_space;
    return space == JCS_CMYK || space == JCS_YCCK ? 4 : 1;
}

Status Reader::start() {
    State& s = *state_;
    // The output settings must be in place before the decompressor starts, as it picks its
    // conversion routines from them.
    s.cinfo.out_color_space = channels() == 4 ? JCS_CMYK : JCS_GRAYSCALE;
    s.cinfo.dct_method = JDCT_ISLOW;
    if (!start_decompress(&s)) {
        s.failed = true;
        return fail(std::string(s.message));
    }
    return {};
}

Status Reader::read_row(std::uint8_t* row) {
    State& s = *state_;
    // A decoder that has jumped out on an error is not entered again; each later call repeats the
    // first message.
    if (s.failed) return fail(std::string(s.message));
    if (s.meter)
        if (const char* why = s.meter(std::uint64_t{s.cinfo.output_width} * static_cast<unsigned>(channels())))
            return fail(std::string(why));
    if (!read_scanline(&s, row)) {
        s.failed = true;
        return fail(std::string(s.message));
    }
    return {};
}

}  // namespace zelmorant::jpeg

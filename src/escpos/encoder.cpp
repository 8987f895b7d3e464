/*
 * Builds one ESC/POS byte stream from a list of actions. Each encode overload starts the stream
 * with ESC @ and then visits the actions in order with an Appender, which adds the bytes of each.
 * The overloads differ in where an image's text comes from: copied from nowhere but read in the
 * action, moved out of it, or taken from a separate list. A failing action ends the loop, and the
 * bytes gathered so far are dropped.
 */
#include "escpos/encoder.hpp"

#include <initializer_list>

#include "escpos/image.hpp"

namespace zelmorant::escpos {
namespace {

constexpr std::uint8_t ESC = 0x1B;
constexpr std::uint8_t GS = 0x1D;
constexpr std::uint8_t LF = 0x0A;

void put(Bytes& out, std::initializer_list<std::uint8_t> bytes) {
    out.insert(out.end(), bytes);
}

// No count and 0 give 1, 7 stays 7, and 200 is cut to 10.
std::uint8_t feed_count(const Feed& f) {
    if (!f.lines || *f.lines == 0) return 1;
    return *f.lines >= 10 ? 10 : *f.lines;
}

// The comparison is exact, so "Center" gives 0, which is left.
std::uint8_t alignment_code(const Align& a) {
    if (a.alignment == "center") return 1;
    if (a.alignment == "right") return 2;
    return 0;
}

// Carries the output and the image position across the visits, so each encode call needs an
// Appender of its own.
struct Appender {
    Bytes& out;
    // The images' texts when they are held apart, with the next one's index.
    std::span<const std::string_view> images = {};
    std::size_t next_image = 0;

    Status operator()(const Begin&) {
        put(out, {ESC, '@'});
        return {};
    }
    Status operator()(const Text& t) {
        out.insert(out.end(), t.text.begin(), t.text.end());
        // "Total" gets a line feed and "Total\n" is left as it is. An empty text becomes a lone
        // line feed, and testing for it first keeps back() off an empty string.
        if (t.text.empty() || t.text.back() != '\n') out.push_back(LF);
        return {};
    }
    Status operator()(const Feed& f) {
        out.insert(out.end(), feed_count(f), LF);
        return {};
    }
    Status operator()(const Cut&) {
        put(out, {GS, 'V', 0x00});
        return {};
    }
    Status operator()(const FeedCutPaper&) {
        put(out, {LF, LF, LF, LF, GS, 'V', 0x00});
        return {};
    }
    Status operator()(const Align& a) {
        put(out, {ESC, 'a', alignment_code(a)});
        return {};
    }
    Status operator()(const Bold&) {
        put(out, {ESC, 'E', 0x01});
        return {};
    }
    Status operator()(const ClearFormatting&) {
        // Undoes both Bold and Align, as the alignment would otherwise stay in force for later
        // text.
        put(out, {ESC, 'E', 0x00, ESC, 'a', 0x00});
        return {};
    }
    Status operator()(const Image& img) {
        // Views are used up in order, so the second image action reads images[1]. Without a list,
        // or past its end, the action's own data is used.
        if (next_image < images.size()) return append_raster_block(images[next_image++], out);
        return append_raster_block(img.data, out);
    }
    // Chosen when the action is visited as an rvalue; the other kinds then still bind to their
    // const overloads.
    Status operator()(Image&& img) { return append_consumed_raster_block(std::move(img.data), out); }
};

}  // namespace

Result<Bytes> encode(std::span<const Action> actions) {
    // The stream is initialised even if the list has no Begin; a list that opens with one sends
    // the command twice.
    Bytes out{ESC, '@'};
    Appender append{out};
    for (const auto& action : actions)
        if (auto r = std::visit(append, action); !r) return fail(r.error());
    return out;
}

// The actions are spent afterwards, since image texts are moved out of them.
Result<Bytes> encode(std::vector<Action>&& actions) {
    Bytes out{ESC, '@'};
    Appender append{out};
    for (auto& action : actions)
        if (auto r = std::visit(append, std::move(action)); !r) return fail(r.error());
    return out;
}

// `images` must follow the order of the Image actions, and its views need to stay valid until this
// returns.
Result<Bytes> encode(std::span<const Action> actions, std::span<const std::string_view> images) {
    Bytes out{ESC, '@'};
    Appender append{out, images};
    for (const auto& action : actions)
        if (auto r = std::visit(append, action); !r) return fail(r.error());
    return out;
}

}  // namespace zelmorant::escpos

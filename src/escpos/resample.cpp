/*
 * Builds one weight table per axis up front, then filters vertically in floats as rows arrive and
 * horizontally once per finished output row. The row table steers push: it tells which slots of
 * the sums ring an input row feeds and when the oldest open output row is complete. finish_row
 * turns that slot into bytes, clears it for a later row and calls the sink from inside push. The
 * last output row waits for the last input row, so the caller must push all in_height rows, top
 * first, to get the whole image.
 */
#include "escpos/resample.hpp"

#include <algorithm>
#include <cmath>

namespace zelmorant::escpos {

Resampler::Filter Resampler::filter_for(int in_size, int out_size, scratch::Workspace& workspace,
                                        scratch::Slot first_slot, scratch::Slot weights_slot) {
    // The filter spans one output sample on each side, in input samples;
    // when enlarging it is plain linear interpolation.
    const double scale = static_cast<double>(in_size) / out_size;
    const double radius = std::max(1.0, scale);
    Filter f;
    // Taps lie strictly inside (centre - radius, centre + radius): at most
    // ceil(2 * radius) of them.
    f.count = std::min(in_size, static_cast<int>(std::ceil(2 * radius)));
    // Every value of both is written below.
    f.first = workspace.get<int>(first_slot, static_cast<std::size_t>(out_size));
    f.weights =
        workspace.get<float>(weights_slot, static_cast<std::size_t>(out_size) * static_cast<std::size_t>(f.count));
    std::vector<double> w(static_cast<std::size_t>(f.count));
    for (int o = 0; o < out_size; ++o) {
        // Samples are taken at their middles, hence both halves. From 768 to 384, scale and radius
        // are 2 and count is 4: output 0 has centre 0.5, lo -1, hi 2 and raw weights 0.25, 0.75,
        // 0.75, 0.25. Tap -1 is added onto sample 0, which leaves 0.5, 0.375, 0.125 and 0 after
        // the division by total.
        const double centre = (o + 0.5) * scale - 0.5;
        const int lo = static_cast<int>(std::floor(centre - radius)) + 1;
        const int hi = static_cast<int>(std::ceil(centre + radius)) - 1;
        // The span is moved inside the image; taps past an edge fall on it.
        const int first = std::clamp(lo, 0, in_size - f.count);
        std::fill(w.begin(), w.end(), 0.0);
        double total = 0;
        for (int i = lo; i <= hi; ++i) {
            const double weight = 1.0 - std::abs(i - centre) / radius;
            if (weight <= 0) continue;
            w[static_cast<std::size_t>(std::clamp(i, 0, in_size - 1) - first)] += weight;
            total += weight;
        }
        f.first[static_cast<std::size_t>(o)] = first;
        float* out = &f.weights[static_cast<std::size_t>(o) * static_cast<std::size_t>(f.count)];
        // The tap nearest the centre weighs at least 0.5, so total is never zero. Weights that sum
        // to 1 keep flat areas at their grey.
        for (int k = 0; k < f.count; ++k) out[k] = static_cast<float>(w[static_cast<std::size_t>(k)] / total);
    }
    return f;
}

Resampler::Resampler(int in_width, int in_height, int out_width, int out_height, RowSink sink,
                     scratch::Workspace& workspace)
    : in_width_(in_width),
      in_height_(in_height),
      out_width_(out_width),
      out_height_(out_height),
      columns_(filter_for(in_width, out_width, workspace, scratch::Slot::ColumnFirst, scratch::Slot::ColumnWeights)),
      rows_(filter_for(in_height, out_height, workspace, scratch::Slot::RowFirst, scratch::Slot::RowWeights)),
      out_(static_cast<std::size_t>(out_width)),
      sink_(std::move(sink)) {
    // Output rows open at once: from the oldest unfinished one to the last
    // one whose span has started.
    for (int j = 0, k = 0; j < out_height; ++j) {
        // Spans start in non-decreasing order, so k only moves forward. For 768 rows to 384 they
        // start at 0, 1, 3, 5 with 4 taps each: row 0 ends at input 3, where row 2 already starts,
        // so the ring needs 3 rows.
        const int last = rows_.first[static_cast<std::size_t>(j)] + rows_.count - 1;
        while (k + 1 < out_height && rows_.first[static_cast<std::size_t>(k) + 1] <= last) ++k;
        ring_rows_ = std::max(ring_rows_, k - j + 1);
    }
    sums_ = workspace.get<float>(scratch::Slot::Sums,
                                 static_cast<std::size_t>(ring_rows_) * static_cast<std::size_t>(in_width));
    // push adds onto the sums, so each slot must start at zero.
    std::fill(sums_.begin(), sums_.end(), 0.0f);
}

void Resampler::push(const std::uint8_t* row) {
    if (received_ >= in_height_) return;
    const int i = received_++;
    const auto width = static_cast<std::size_t>(in_width_);
    for (int j = next_out_; j < out_height_; ++j) {
        const int first = rows_.first[static_cast<std::size_t>(j)];
        // Later output rows start no earlier, so none of them reads this input row.
        if (first > i) break;
        // The index stays below count because output rows whose span ended before row i have
        // already left through next_out_.
        const float w = rows_.weights[static_cast<std::size_t>(j) * static_cast<std::size_t>(rows_.count) +
                                      static_cast<std::size_t>(i - first)];
        if (w == 0.0f) continue;
        float* sums = &sums_[static_cast<std::size_t>(j % ring_rows_) * width];
        for (std::size_t x = 0; x < width; ++x) sums[x] += w * static_cast<float>(row[x]);
    }
    // Runs after the adding above, since row i may be the last tap. Several output rows can end on
    // the same input row where spans are held inside the bottom edge.
    while (next_out_ < out_height_ && rows_.first[static_cast<std::size_t>(next_out_)] + rows_.count - 1 <= i) {
        finish_row(&sums_[static_cast<std::size_t>(next_out_ % ring_rows_) * width]);
        ++next_out_;
    }
}

namespace {

// One output sample of the horizontal filter, for a tap count known at
// compile time (so the loop unrolls) or not.
template <int N>
float dot(const float* w, const float* in, std::size_t) {
    // The starting half makes the later cut to an integer round to nearest.
    float acc = 0.5f;
    for (int k = 0; k < N; ++k) acc += w[k] * in[k];
    return acc;
}
// N = 0 stands for a tap count known only at run time.
template <>
float dot<0>(const float* w, const float* in, std::size_t count) {
    float acc = 0.5f;
    for (std::size_t k = 0; k < count; ++k) acc += w[k] * in[k];
    return acc;
}

template <int N>
void filter_across(const float* sums, const int* first, const float* weights, std::size_t count, std::uint8_t* out,
                   int width) {
    for (int x = 0; x < width; ++x) {
        const float acc = dot<N>(weights + static_cast<std::size_t>(x) * count, sums + first[x], count);
        out[x] = static_cast<std::uint8_t>(std::clamp(acc, 0.0f, 255.0f));
    }
}

}  // namespace

void Resampler::finish_row(float* sums) {
    // Locals, so that the byte stores below need not reload them.
    const auto count = static_cast<std::size_t>(columns_.count);
    const int* first = columns_.first.data();
    const float* weights = columns_.weights.data();
    std::uint8_t* out = out_.data();
    const int width = out_width_;
    // Shrinking 768 columns to 384 takes 4 taps and 1536 takes 8; 1537 takes 9 and goes to the
    // general loop.
    switch (count) {
        case 3:
            filter_across<3>(sums, first, weights, count, out, width);
            break;
        case 4:
            filter_across<4>(sums, first, weights, count, out, width);
            break;
        case 5:
            filter_across<5>(sums, first, weights, count, out, width);
            break;
        case 6:
            filter_across<6>(sums, first, weights, count, out, width);
            break;
        case 7:
            filter_across<7>(sums, first, weights, count, out, width);
            break;
        case 8:
            filter_across<8>(sums, first, weights, count, out, width);
            break;
        default:
            filter_across<0>(sums, first, weights, count, out, width);
            break;
    }
    // The output row ring_rows_ further on reuses this slot.
    std::fill(sums, sums + in_width_, 0.0f);
    // The next finished row overwrites out_, so the sink must use the bytes before it returns.
    sink_(out_.data());
}

}  // namespace zelmorant::escpos

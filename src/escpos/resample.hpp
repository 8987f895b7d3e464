#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/scratch.hpp"

namespace zelmorant::escpos {

// Scales a grey image down with the triangle (linear) filter, one input row
// at a time: each input row is added into the output rows whose filter
// covers it, and an output row is filtered across and handed on as soon as
// its last input row has arrived, so neither image is held whole. Edges are
// clamped; the filter works on the grey values as they are. Its buffers
// come from the workspace, which must outlive it.
class Resampler {
public:
    using RowSink = std::function<void(const std::uint8_t* row)>;

    Resampler(int in_width, int in_height, int out_width, int out_height, RowSink sink, scratch::Workspace& workspace);

    // The next input row (in_width bytes), top row first.
    void push(const std::uint8_t* row);

private:
    // One axis' filter: output sample o reads `count` input samples from
    // first[o], with weights[o * count ...] (zero past its own span).
    struct Filter {
        int count = 0;
        std::span<int> first;
        std::span<float> weights;
    };
    static Filter filter_for(int in_size, int out_size, scratch::Workspace& workspace, scratch::Slot first,
                             scratch::Slot weights);
    void finish_row(float* sums);

    int in_width_, in_height_, out_width_, out_height_;
    Filter columns_, rows_;
    // Vertical sums of the output rows still open, a ring of in_width rows.
    std::span<float> sums_;
    int ring_rows_ = 1;
    int received_ = 0;
    int next_out_ = 0;
    std::vector<std::uint8_t> out_;
    RowSink sink_;
};

}  // namespace zelmorant::escpos

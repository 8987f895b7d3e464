#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>

// Working buffers of image renders, kept from one render to the next, so
// that a steady flow of images maps no new pages and leaves nothing in the
// malloc arenas: every buffer has pages of its own.
namespace zelmorant::scratch {

// The buffers of a workspace, one per use.
enum class Slot : std::size_t {
    File,           // the image file's bytes
    Pixels,         // a whole decoded image (interlaced PNG)
    Row,            // one decoded row
    Grey,           // one grey row
    Sums,           // the resampler's open output rows
    ColumnFirst,    // the horizontal filter's first taps
    ColumnWeights,  // and its weights
    RowFirst,       // the vertical filter's first taps
    RowWeights,     // and its weights
    Raster,         // the GS v 0 block
    Count,
};

// A workspace is kept only while its buffers hold at most this much; a
// larger one (an image far past a logo's size) is freed when given back.
inline constexpr std::size_t kKeptBytes = std::size_t{4} << 20;
// Workspaces kept at most, whichever threads use them: with the cap above
// they hold at most 8 MiB between renders.
inline constexpr std::size_t kKeptWorkspaces = 2;

// Whether a buffer's block serves its next request. Not under
// AddressSanitizer: there every request gets a block of its own of exactly
// its size, so that a read or write past it is caught as it would be without
// the workspace.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELMORANT_EXACT_BLOCKS 1
#endif
#endif
#ifdef ZELMORANT_EXACT_BLOCKS
inline constexpr bool kBlocksReused = false;
#else
inline constexpr bool kBlocksReused = true;
#endif

class Workspace {
public:
    Workspace() = default;
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    ~Workspace();

    // `count` values in the slot's buffer. A buffer that grows gets new
    // pages (zero); otherwise it holds what its last user left there. Valid
    // until the slot is asked for again or the workspace is given back.
    template <class T>
    std::span<T> get(Slot slot, std::size_t count) {
        static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
        return {static_cast<T*>(bytes(slot, count * sizeof(T))), count};
    }

    // What the buffers hold, in bytes.
    std::size_t size() const;
    // Frees every buffer.
    void clear();

private:
    void* bytes(Slot slot, std::size_t size);

    struct Block {
        void* data = nullptr;
        std::size_t size = 0;
    };
    std::array<Block, static_cast<std::size_t>(Slot::Count)> blocks_{};
};

// A workspace for one render: a kept one when there is one, else a new one.
// Given back when the lease ends: kept while it is within kKeptBytes and
// fewer than kKeptWorkspaces are kept, freed otherwise.
class Lease {
public:
    Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    Workspace& operator*() const { return *workspace_; }
    Workspace* operator->() const { return workspace_.get(); }

private:
    std::unique_ptr<Workspace> workspace_;
};

// Frees the kept workspaces that no lease has taken since the last call:
// called once an hour, a workspace goes back after one to two idle hours.
void release_idle();

// The bytes the kept workspaces hold.
std::size_t kept_bytes();

}  // namespace zelmorant::scratch

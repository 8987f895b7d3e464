/*
 * Checks that memory workspaces outlive the leases using them: once given back they are kept up to
 * a bound, lent again, and freed when idle. The kept workspaces are state shared by the tests
 * here, so each starts from release_all and lets its leases end in an inner scope before reading
 * kept_bytes.
 */
#include "common/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace zelmorant::scratch {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Frees every kept workspace: the first call ends their use, the second
// finds them idle.
void release_all() {
    release_idle();
    release_idle();
}

TEST(Scratch, AWorkspaceGivenBackServesTheNextLease) {
    release_all();
    const std::uint8_t* first = nullptr;
    {
        Lease lease;
        auto bytes = lease->get<std::uint8_t>(Slot::File, kMiB);
        // A nonzero mark: reading 7 back through the next lease shows that a reused block is not
        // cleared.
        std::fill(bytes.begin(), bytes.end(), 7);
        first = bytes.data();
    }
    EXPECT_EQ(kept_bytes(), kMiB);
    Lease again;
    auto bytes = again->get<std::uint8_t>(Slot::File, kMiB / 2);
    if (kBlocksReused) {
        EXPECT_EQ(bytes.data(), first);
        EXPECT_EQ(bytes[0], 7);
    }
    // A larger request gets new, zeroed pages.
    auto larger = again->get<float>(Slot::File, kMiB);
    EXPECT_TRUE(std::all_of(larger.begin(), larger.end(), [](float f) { return f == 0.0f; }));
    // kMiB counts floats here, so the slot takes 4 MiB; its earlier 1 MiB block is replaced, not
    // added to the total.
    EXPECT_EQ(again->size(), 4 * kMiB);
}

TEST(Scratch, WhatIsKeptIsBounded) {
    struct Case {
        const char* name;
        std::size_t leases;  // held at once
        std::size_t bytes;   // in one slot of each
        std::size_t kept;    // once all are given back
    };
    // An oversized workspace is dropped whole: one byte past the cap leaves 0, not kKeptBytes.
    const Case cases[] = {
        {"one within the cap", 1, kKeptBytes, kKeptBytes},
        {"one past the cap", 1, kKeptBytes + 1, 0},
        {"more than are kept", kKeptWorkspaces + 2, kMiB, kKeptWorkspaces * kMiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        release_all();
        {
            // All leases must live at once, or a later one could take the workspace an earlier one
            // gave back.
            std::vector<std::unique_ptr<Lease>> leases;
            for (std::size_t i = 0; i < c.leases; ++i) {
                leases.push_back(std::make_unique<Lease>());
                (*leases.back())->get<std::uint8_t>(Slot::Raster, c.bytes);
            }
        }
        EXPECT_EQ(kept_bytes(), c.kept);
    }
}

TEST(Scratch, OnlyIdleWorkspacesAreReleased) {
    release_all();
    {
        Lease lease;
        lease->get<std::uint8_t>(Slot::Pixels, kMiB);
    }
    release_idle();
    EXPECT_EQ(kept_bytes(), kMiB) << "used since the last call";
    { Lease lease; }
    // A lease that requests no memory still counts as use, so this call spares the workspace and
    // the next frees it.
    release_idle();
    EXPECT_EQ(kept_bytes(), kMiB) << "used again";
    release_idle();
    EXPECT_EQ(kept_bytes(), 0u) << "idle since the last call";
}

}  // namespace
}  // namespace zelmorant::scratch

/*
 * Checks how probe results become an online state for each adapter: a second failure in a row
 * turns it offline, and one success restores it.
 */
#include <gtest/gtest.h>

#include "physical/physical_availability.hpp"

namespace zelmorant::physical {
namespace {

TEST(PhysicalAvailabilityTest, OfflineAfterTwoFailuresOnlineAfterOneSuccess) {
    PhysicalAvailability map;
    EXPECT_TRUE(map.is_online("a"));  // unknown adapters count as online
    struct Step {
        bool succeeded;
        bool online;
        std::uint8_t failures;
    };
    // The count stays at 2 on the third failure, and success resets it to 0, so the later single
    // failure gives 1 and stays online.
    const std::vector<Step> steps = {
        {false, true, 1}, {false, false, 2}, {false, false, 2}, {true, true, 0}, {false, true, 1}, {true, true, 0},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(map.record("a", s.succeeded), s.online);
        EXPECT_EQ(map.is_online("a"), s.online);
        EXPECT_EQ(map.entries().at("a"), (PrinterAvailability{s.online, s.failures}));
    }
}

TEST(PhysicalAvailabilityTest, PruneKeepsOnlyListedAdapters) {
    PhysicalAvailability map;
    map.record("a", false);
    map.record("a", false);
    map.record("b", true);
    // Listing c, which was never recorded, must not create an entry for it.
    const std::vector<std::string> listed = {"b", "c"};
    map.prune(listed);
    EXPECT_EQ(map.entries().size(), 1u);
    EXPECT_TRUE(map.is_online("a"));  // its entry is gone
    map.prune({});
    EXPECT_TRUE(map.entries().empty());
}

}  // namespace
}  // namespace zelmorant::physical

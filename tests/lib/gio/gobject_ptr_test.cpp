/*
 * Follows one GObject through adopt, ref, copy, move and reset, while a weak reference reports the
 * moment it is finalized, so that both a leaked reference and a surplus unref would show.
 */
#include "lib/gio/gobject_ptr.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace zelmorant::gio {
namespace {

// Whether a weak reference's object was finalized.
struct Watch {
    bool finalized = false;
    explicit Watch(GObject* object) {
        g_object_weak_ref(
            object, [](gpointer self, GObject*) { static_cast<Watch*>(self)->finalized = true; }, this);
    }
};

TEST(GObjectPtr, HoldsExactlyItsOwnReferences) {
    auto owner = GObjectPtr<GObject>::adopt(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
    Watch watch(owner.get());
    {
        GObjectPtr<GObject> copy = owner;  // a second reference
        auto extra = GObjectPtr<GObject>::ref(owner.get());
        GObjectPtr<GObject> moved = std::move(extra);
        EXPECT_FALSE(extra);
        // Here copy and moved still hold one reference each, so letting owner go takes the count
        // from 3 to 2.
        owner.reset();
        EXPECT_FALSE(owner);
        EXPECT_FALSE(watch.finalized);
        owner = copy;
    }
    EXPECT_FALSE(watch.finalized);
    EXPECT_EQ(owner.get()->ref_count, 1U);
    owner = GObjectPtr<GObject>();
    EXPECT_TRUE(watch.finalized);
}

}  // namespace
}  // namespace zelmorant::gio

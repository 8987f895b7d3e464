#include <gtest/gtest.h>

#include "app/gtk/app_context.hpp"

namespace zelmorant::app {
namespace {

TEST(AppContext, Placeholder) { EXPECT_EQ(run_inner(embedded_assets()).product_name, "Zelmorant Station"); }

}  // namespace
}  // namespace zelmorant::app

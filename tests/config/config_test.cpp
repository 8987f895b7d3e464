/*
 * Checks that repeated reads of the configuration agree on both base URLs.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"

namespace zelmorant::config {
namespace {

TEST(Environment, CompiledInUrls) {
    auto a = current();
    auto b = current();
    EXPECT_EQ(a.api_base_url, b.api_base_url);
    EXPECT_EQ(a.web_base_url, b.web_base_url);
    for (const auto& url : {a.api_base_url, a.web_base_url}) {
        EXPECT_TRUE(url.starts_with("https://")) << url;
        // A base URL ends without a slash, so an appended path must bring its own.
        EXPECT_FALSE(url.ends_with("/")) << url;
    }
}

}  // namespace
}  // namespace zelmorant::config

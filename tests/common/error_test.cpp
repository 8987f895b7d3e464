/*
 * Checks the text describe_errno gives for known codes, zero, negative and unknown numbers.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace zelmorant {
namespace {

TEST(DescribeErrno, GivesTheSystemText) {
    struct Case {
        int code;
        std::string expected;
    };
    // These are glibc's words; other C libraries may word zero and unknown codes differently.
    const std::vector<Case> cases = {
        {ENOENT, "No such file or directory"}, {EACCES, "Permission denied"}, {0, "Success"}, {-1, "Unknown error -1"},
        {123456, "Unknown error 123456"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_errno(c.code), c.expected) << c.code;
}

}  // namespace
}  // namespace zelmorant

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/curl/easy.hpp"
#include "lib/curl/root_certificates.hpp"
#include "support/https_cloud.hpp"

namespace zelmorant::curl {
namespace {

using testing::CloudReply;
using testing::HttpsCloud;

class EasyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { cloud_ = new HttpsCloud(); }
    static void TearDownTestSuite() {
        delete cloud_;
        cloud_ = nullptr;
    }
    void SetUp() override { cloud_->clear(); }

    static Settings trusting_cloud() {
        Settings s;
        s.trusted_roots = cloud_->ca_pem();
        return s;
    }
    static Easy easy(Settings s = trusting_cloud()) {
        auto e = Easy::create(s);
        EXPECT_TRUE(e.has_value());
        return std::move(*e);
    }

    static HttpsCloud* cloud_;
};
HttpsCloud* EasyTest::cloud_ = nullptr;

TEST_F(EasyTest, GetSendsOnlyItsHeadersAndReadsTheBody) {
    cloud_->route("GET", "/a/b", CloudReply::text(200, "hello"));
    auto r = easy().perform({Method::Get, cloud_->url() + "/a/b", {{"x-adapter-id", "A"}, {"x-adapter-key", "K"}}, {}});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    auto reqs = cloud_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].raw, "GET /a/b HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(cloud_->port()) +
                               "\r\nAccept: */*\r\nx-adapter-id: A\r\nx-adapter-key: K\r\n\r\n");
}

}  // namespace
}  // namespace zelmorant::curl

#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "cloud/test_seam.hpp"
#include "common/runtime.hpp"
#include "config/config.hpp"
#include "credentials/credentials.hpp"
#include "support/https_cloud.hpp"

namespace zelmorant::cloud {

// One local cloud and one runtime for the whole test program.
inline testing::HttpsCloud& local_cloud() {
    static testing::HttpsCloud cloud;
    return cloud;
}
inline runtime::Runtime& test_runtime() {
    static runtime::Runtime rt(2);
    return rt;
}

// Points the client at the local cloud: its CA trusted through the test
// seam, a fresh in-memory key store, no routes and no recorded requests.
class CloudTest : public ::testing::Test {
protected:
    void SetUp() override {
        local_cloud().clear();
        store_ = std::make_shared<credentials::MemoryKeyStore>();
        credentials::install_store(store_);
        credentials::reset_warning_time();
        overrides_.emplace(test_seam::ClientOverrides{local_cloud().ca_pem(), std::nullopt, std::nullopt});
    }
    void TearDown() override {
        overrides_.reset();
        credentials::install_store(nullptr);
    }

    static config::Environment env() { return {local_cloud().url(), "https://app.invalid"}; }
    static testing::HttpsCloud& cloud() { return local_cloud(); }
    template <class T>
    static T run(runtime::Task<T> task) {
        return test_runtime().block_on(std::move(task));
    }
    void set_key(const std::string& account, const std::string& value) {
        ASSERT_TRUE(credentials::set_blocking(account, value).has_value());
    }
    // Replaces the overrides (e.g. a shorter time-out).
    void override_client(test_seam::ClientOverrides o) {
        overrides_.reset();
        overrides_.emplace(std::move(o));
    }

    std::shared_ptr<credentials::MemoryKeyStore> store_;
    std::optional<test_seam::ScopedClientOverrides> overrides_;
};

}  // namespace zelmorant::cloud

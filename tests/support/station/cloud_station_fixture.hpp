#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cloud/test_seam.hpp"
#include "config/config.hpp"
#include "support/https_cloud.hpp"
#include "support/station/station_fixture.hpp"

namespace zelmorant::testing {

// One local HTTPS cloud for the whole test program.
HttpsCloud& local_cloud();

// The local cloud with no routes and no recorded requests, its CA trusted
// through the client's test seam while this lives.
class TrustedLocalCloud {
public:
    TrustedLocalCloud();
    ~TrustedLocalCloud();
    TrustedLocalCloud(const TrustedLocalCloud&) = delete;
    TrustedLocalCloud& operator=(const TrustedLocalCloud&) = delete;

    static HttpsCloud& cloud() { return local_cloud(); }
    // The local cloud as the API; a web base that is never reached.
    static config::Environment env() { return {local_cloud().url(), "https://app.invalid"}; }
    // The requests the cloud received on `path`, in order.
    static std::vector<CloudRequest> requests_to(const std::string& path);
    // Replaces the client's overrides (e.g. a shorter time-out).
    void override_client(cloud::test_seam::ClientOverrides overrides);

    std::optional<cloud::test_seam::ScopedClientOverrides> overrides_;
};

// A station beside the local cloud.
class CloudStationFixture : public StationFixture, public TrustedLocalCloud {};

}  // namespace zelmorant::testing

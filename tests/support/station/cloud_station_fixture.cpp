/*
 * Shares one HTTPS cloud between the tests, so each TrustedLocalCloud clears what earlier ones
 * left there before it installs the client's override with the cloud's CA.
 */
#include "support/station/cloud_station_fixture.hpp"

#include <utility>

namespace zelmorant::testing {

HttpsCloud& local_cloud() {
    static HttpsCloud cloud;
    return cloud;
}

TrustedLocalCloud::TrustedLocalCloud() {
    local_cloud().clear();
    overrides_.emplace(cloud::test_seam::ClientOverrides{local_cloud().ca_pem(), std::nullopt, std::nullopt});
}

TrustedLocalCloud::~TrustedLocalCloud() {
    overrides_.reset();
}

std::vector<CloudRequest> TrustedLocalCloud::requests_to(const std::string& path) {
    std::vector<CloudRequest> out;
    for (auto& r : local_cloud().requests())
        if (r.path == path) out.push_back(std::move(r));
    return out;
}

// Nothing of the old set is carried over, the local CA included.
void TrustedLocalCloud::override_client(cloud::test_seam::ClientOverrides overrides) {
    overrides_.reset();
    overrides_.emplace(std::move(overrides));
}

}  // namespace zelmorant::testing

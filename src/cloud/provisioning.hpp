#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "common/time.hpp"
#include "config/config.hpp"

namespace zelmorant::cloud {

// The station's name at the link start.
inline constexpr std::string_view kStationName = "Zelmorant Station";
// The start request's platform: the cloud knows only this word, on every build.
inline constexpr std::string_view kPlatform = "macos";

inline constexpr std::chrono::seconds kAuthorizationPollInterval{2};
inline constexpr std::chrono::seconds kAuthorizationLimit{600};

// Key-store accounts of the station's identity.
std::string station_key_account(std::string_view station_id);   // "station:" + id
std::string provisioning_account(std::string_view station_id);  // "provisioning:" + id

// Body of the provisioning start; written in its field order.
struct StartRequest {
    std::string station_id;
    std::string nombre;
    std::string plataforma;
    std::string credential_hash;
    std::string provisioning_secret_hash;

    json::OrderedJson to_json() const;
};

struct StartResponse {
    std::string request_id;
    static Result<StartResponse> read(const json::Json& value);
};

struct StatusResponse {
    std::string status;  // "authorized", "denied", "expired" or anything while undecided
    std::optional<std::int64_t> empresa;
    static Result<StatusResponse> read(const json::Json& value);
};

struct Company {
    std::string nombre;
    static Result<Company> read(const json::Json& value);
};

struct StationMe {
    Company empresa;
    static Result<StationMe> read(const json::Json& value);
};

// Loads or makes the station key and the provisioning secret, writes both
// back, and registers a provisioning request; yields its id.
runtime::Task<Result<std::string>> begin(config::Environment env, std::string station_id, std::string station_name);

// The monotonic clock and the pause of the status wait (tests replace them).
struct PollTiming {
    std::function<time::Instant()> now = time::monotonic_now;
    std::function<runtime::Task<void>(std::chrono::steady_clock::duration)> sleep = runtime::sleep_for;
};

// Polls the request's status every 2 seconds for at most 600 seconds; on
// "authorized" deletes the provisioning secret and yields the company id.
runtime::Task<Result<std::int64_t>> wait_for_authorization(config::Environment env, std::string station_id,
                                                           std::string request_id, PollTiming timing = {});

// The station's identity as the cloud knows it.
runtime::Task<Result<StationMe>> me(config::Environment env, std::string station_id);

// The web application's authorisation page for a request; the id is
// percent-encoded as a query value.
std::string authorization_url(const config::Environment& env, std::string_view request_id);

}  // namespace zelmorant::cloud

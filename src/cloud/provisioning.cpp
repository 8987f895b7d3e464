/*
 * Links a station to a company in the cloud. `begin` makes sure two secrets sit in the key store,
 * sends only their hashes and yields a request id. That id goes both into `authorization_url`, for
 * the page where a person decides, and into `wait_for_authorization`, which polls with the
 * provisioning secret until there is an answer. `me` later identifies the station with the other
 * secret, the station key. The two key-store entries, named after the station id, are the state
 * these calls share, so `begin` has to run before the wait and before `me`.
 */
#include "cloud/provisioning.hpp"

#include "cloud/client.hpp"
#include "credentials/credentials.hpp"
#include "lib/curl/easy.hpp"
#include "lib/openssl/secure_bytes.hpp"

namespace zelmorant::cloud {
namespace {

// Overwrites a secret's text before it is dropped.
void wipe(std::string& text) {
    // A plain overwrite of a string about to die may be optimised away; OpenSSL's cleanse is made
    // to survive that.
    openssl::cleanse(text);
}

// A stored secret, or a new one when the entry is absent. The link start
// comes from a person's click: its key-store calls may ask for the keyring.
runtime::Task<Result<std::string>> load_or_make(std::string account) {
    // The answer has three cases: a failed read, an absent entry and a stored secret. A failed
    // read must not count as absent, or `begin` would write a fresh secret over an identity that
    // still exists.
    auto stored = co_await credentials::get_optional_in_person(std::move(account));
    if (!stored) co_return fail(std::move(stored.error()));
    if (*stored) co_return std::move(**stored);
    co_return secret();
}

}  // namespace

// `begin` writes under this name and `me` reads under it, so a changed prefix would leave the keys
// of linked stations unfound.
std::string station_key_account(std::string_view station_id) {
    return "station:" + std::string(station_id);
}
std::string provisioning_account(std::string_view station_id) {
    return "provisioning:" + std::string(station_id);
}

// The secrets appear here only as hashes; the plain values travel later as request headers, sent
// by `wait_for_authorization` and `me`.
json::OrderedJson StartRequest::to_json() const {
    json::OrderedJson body;
    body["station_id"] = station_id;
    body["nombre"] = nombre;
    body["plataforma"] = plataforma;
    body["credential_hash"] = credential_hash;
    body["provisioning_secret_hash"] = provisioning_secret_hash;
    return body;
}

Result<StartResponse> StartResponse::read(const json::Json& value) {
    auto r = json::Record::of(value, "StartResponse", {"request_id"});
    if (!r) return fail(r.error());
    auto id = r->string("request_id");
    if (!id) return fail(id.error());
    return StartResponse{std::move(*id)};
}

// `empresa` may be absent, so an undecided answer still decodes; `wait_for_authorization` insists
// on it only once the status is "authorized".
Result<StatusResponse> StatusResponse::read(const json::Json& value) {
    auto r = json::Record::of(value, "StatusResponse", {"status", "empresa"});
    if (!r) return fail(r.error());
    auto status = r->string("status");
    if (!status) return fail(status.error());
    auto empresa = r->optional_integer<std::int64_t>("empresa");
    if (!empresa) return fail(empresa.error());
    return StatusResponse{std::move(*status), *empresa};
}

Result<Company> Company::read(const json::Json& value) {
    auto r = json::Record::of(value, "Company", {"nombre"});
    if (!r) return fail(r.error());
    auto nombre = r->string("nombre");
    if (!nombre) return fail(nombre.error());
    return Company{std::move(*nombre)};
}

Result<StationMe> StationMe::read(const json::Json& value) {
    auto r = json::Record::of(value, "StationMe", {"empresa"});
    if (!r) return fail(r.error());
    auto empresa = r->required("empresa");
    if (!empresa) return fail(empresa.error());
    // `required` yields a pointer inside a Result, hence the two stars before the nested object
    // reaches its own reader.
    auto company = Company::read(**empresa);
    if (!company) return fail(company.error());
    return StationMe{std::move(*company)};
}

runtime::Task<Result<std::string>> begin(config::Environment env, std::string station_id, std::string station_name) {
    const std::string station_account = station_key_account(station_id);
    const std::string secret_account = provisioning_account(station_id);
    auto station_key = co_await load_or_make(station_account);
    if (!station_key) co_return fail(std::move(station_key.error()));
    auto provisioning_secret = co_await load_or_make(secret_account);
    if (!provisioning_secret) {
        // The station key is already in memory at this point, so this early exit has to wipe it
        // too.
        wipe(*station_key);
        co_return fail(std::move(provisioning_secret.error()));
    }
    // Written back on every call: an existing identity keeps its values.
    Status written = co_await credentials::set_in_person(station_account, *station_key);
    // The second write is skipped when the first fails, and `written` then still holds the first
    // error.
    if (written) written = co_await credentials::set_in_person(secret_account, *provisioning_secret);
    // The hashes have to be taken before the wipes below destroy the text they are computed from.
    StartRequest request{station_id, std::move(station_name), std::string(kPlatform), hash(*station_key),
                         hash(*provisioning_secret)};
    wipe(*station_key);
    wipe(*provisioning_secret);
    // Checked only after both wipes, so a failed write leaves neither secret behind in these
    // strings. Both entries are stored before the request goes out, so a start that fails later
    // can be repeated with the same identity.
    if (!written) co_return fail(std::move(written.error()));

    auto http = client();
    if (!http) co_return fail(std::move(http.error()));
    auto response =
        co_await http->post(env.api_base_url + "/station-provisioning/start").json(request.to_json()).send();
    if (!response) co_return fail(std::move(response.error()).context("start provisioning"));
    if (!is_success(*response)) co_return fail(http_error(*response, "provisioning_start"));
    auto start = decode(*response, StartResponse::read);
    if (!start) co_return fail(std::move(start.error()));
    co_return std::move(start->request_id);
}

runtime::Task<Result<std::int64_t>> wait_for_authorization(config::Environment env, std::string station_id,
                                                           std::string request_id, PollTiming timing) {
    const std::string account = provisioning_account(station_id);
    auto provisioning_secret = co_await credentials::get(account);
    if (!provisioning_secret) co_return fail(std::move(provisioning_secret.error()));
    // Wipes the secret on every exit from here on, including the many returns inside the loop. It
    // holds a reference into `provisioning_secret`, so it must stay declared after it: locals are
    // destroyed in reverse order, and the wipe then runs while the string still exists.
    struct Wipe {
        std::string& s;
        ~Wipe() { wipe(s); }
    } wipe_secret{*provisioning_secret};

    // The id comes from the cloud: one percent-encoded path segment.
    auto segment = path_segment(request_id);
    if (!segment) co_return fail(std::move(segment.error()));
    const std::string url = env.api_base_url + "/station-provisioning/" + *segment + "/status";

    auto http = client();  // one client for every poll of this wait
    if (!http) co_return fail(std::move(http.error()));

    // Set once, so slow answers use up the same 600 seconds. It is tested before each request and
    // not during one: if requests took no time, polls would go out at 0, 2, ... 598 seconds, 300
    // in all, and the test at 600 would end the wait.
    const time::Instant deadline = timing.now() + kAuthorizationLimit;
    for (;;) {
        if (timing.now() >= deadline) co_return fail("authorization expired");
        auto response = co_await http->get(url).header("x-provisioning-secret", *provisioning_secret).send();
        // A request that gets no response ends the wait at once, while a 503 response goes on to
        // the pause and another poll.
        if (!response) co_return fail(std::move(response.error()));
        if (is_success(*response)) {
            auto status = decode(*response, StatusResponse::read);
            if (!status) co_return fail(std::move(status.error()));
            if (status->status == "authorized") {
                // The secret is deleted before the company is looked at, so a failed delete
                // returns its error in place of the company id. After a successful delete, the
                // next `begin` makes a new provisioning secret but keeps the station key.
                if (auto deleted = co_await credentials::delete_(account); !deleted)
                    co_return fail(std::move(deleted.error()));
                if (!status->empresa) co_return fail("authorized company missing");
                co_return *status->empresa;
            }
            // Neither outcome touches the key store, so a later `begin` finds and reuses the same
            // provisioning secret.
            if (status->status == "denied" || status->status == "expired") co_return fail("authorization unavailable");
        } else if (response->status >= 400 && response->status <= 499) {
            co_return fail(http_error(*response, "provisioning_status"));
        }
        // Undecided, or a status other than 2xx and 4xx: ask again.
        co_await timing.sleep(kAuthorizationPollInterval);
    }
}

runtime::Task<Result<StationMe>> me(config::Environment env, std::string station_id) {
    auto station_key = co_await credentials::get(station_key_account(station_id));
    if (!station_key) co_return fail(std::move(station_key.error()));
    auto http = client();
    if (!http) {
        // There is no guard object in this function: each path after the key is read has to wipe
        // it by hand, here and again once the headers are set.
        wipe(*station_key);
        co_return fail(std::move(http.error()));
    }
    auto request = http->get(env.api_base_url + "/station-agent/me");
    request.header("x-station-id", station_id).header("x-station-key", *station_key);
    wipe(*station_key);
    auto response = co_await request.send();
    if (!response) co_return fail(std::move(response.error()));
    if (!is_success(*response)) co_return fail(http_error(*response, "station_identity"));
    co_return decode(*response, StationMe::read);
}

// Escaping keeps the id a single query value: "a&b" becomes "a%26b", where a bare "&" would start
// another parameter.
std::string authorization_url(const config::Environment& env, std::string_view request_id) {
    return env.web_base_url + "/station/authorize?request_id=" + curl::escape(request_id);
}

}  // namespace zelmorant::cloud

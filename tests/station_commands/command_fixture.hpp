/*
 * Turns short command specs into sealed cloud commands and runs them through the real processor
 * against a fake cloud and a real database file. A CommandSpec goes through seal(), which needs
 * the public key that SetUp() loads. serve() then registers the claim and completion replies, and
 * these must be in place before process_listed() drives process(). Afterwards the body sent to the
 * cloud is read from the recorded requests, and the stored state is read through a separate
 * inspector connection.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/command_crypto/command_crypto.hpp"
#include "cloud/command_crypto/python_sealer.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "credentials/credentials.hpp"
#include "station_commands/processor.hpp"
#include "support/station/cloud_station_fixture.hpp"

namespace zelmorant::station_commands::testing {

inline constexpr const char* kStationId = "5d1c7e2a-9f40-4b8e-a3c6-0e7b2d9f1a44";

// A command to seal: its clear fields and its payload text.
struct CommandSpec {
    // The nonce is derived from this id, so two specs that keep the default share both id and
    // nonce. Set it when one test needs distinct commands.
    std::string command_id = "3f6c2a1e-8b9d-4c7e-a5f0-1d2e3b4c5a69";
    std::string operation = "test";
    std::optional<std::string> adapter_id = "adapter-1";
    std::string payload = "{}";
    // Relative to now; negative for an expired command.
    std::chrono::milliseconds expires_in = std::chrono::minutes(5);
    std::int64_t branch_id = 7;
};

// A station with its database file and an in-memory key store holding the
// station secret and the command key, beside the local cloud.
class CommandTest : public zelmorant::testing::CloudStationFixture {
protected:
    void SetUp() override {
        // The entry name must end in the same station id that seal() and process_listed() use, or
        // the secret belongs to another station.
        ASSERT_TRUE(credentials::set_blocking(std::string("station:") + kStationId, "station-secret").has_value());
        auto key = command_crypto::public_key_blocking();
        ASSERT_TRUE(key.has_value()) << key.error().message();
        public_key = *key;
    }

    // Seals every spec in one run of the sealer.
    std::vector<cloud::CloudCommand> seal(const std::vector<CommandSpec>& specs) {
        std::vector<command_crypto::testing::SealItem> items;
        for (const auto& s : specs) {
            cloud::CloudCommand c;
            c.command_id = s.command_id;
            c.company_id = 42;
            c.station_id = kStationId;
            c.branch_id = s.branch_id;
            c.operation = s.operation;
            c.adapter_id = s.adapter_id;
            c.nonce = "nonce-" + s.command_id;
            // The deadline is fixed at sealing time, so the time the sealer takes counts against
            // it. With -1 ms the command is already expired when it comes back.
            c.expires_at = time::format_rfc3339(time::now() + s.expires_in);
            items.push_back({c, s.payload});
        }
        std::vector<cloud::CloudCommand> out;
        // Tests pick results by the position of their spec, so the order has to survive from the
        // input to this list.
        for (auto& sealed : command_crypto::testing::python_seal(public_key, items))
            out.push_back(std::move(sealed.command));
        return out;
    }
    // at(0) throws if the sealer returned nothing, where operator[] would be undefined behaviour.
    cloud::CloudCommand seal(const CommandSpec& spec) { return seal(std::vector<CommandSpec>{spec}).at(0); }

    static json::Json command_json(const cloud::CloudCommand& c) {
        auto j = command_crypto::testing::fields_json(c);
        j["command_id"] = c.command_id;
        j["envelope"] = {{"version", c.envelope.version},
                         {"ephemeral_public_key", c.envelope.ephemeral_public_key},
                         {"salt", c.envelope.salt},
                         {"iv", c.envelope.iv},
                         {"ciphertext", c.envelope.ciphertext}};
        return j;
    }
    static std::string claim_path(const std::string& id) { return "/station-agent/commands/" + id + "/claim"; }
    static std::string complete_path(const std::string& id) { return "/station-agent/commands/" + id + "/complete"; }

    // The cloud hands out `claimed` for the listed id and takes its completion
    // with `completion_status`.
    void serve(const cloud::CloudCommand& claimed, int completion_status = 200,
               std::optional<std::string> listed_id = std::nullopt) {
        // The claim is routed by the listed id and the completion by the claimed one. With listed
        // "a" and claimed "b" the routes are /a/claim and /b/complete, which lets a test answer a
        // claim with a different command.
        cloud().route("POST", claim_path(listed_id.value_or(claimed.command_id)),
                      zelmorant::testing::CloudReply::json(200, json::Json{{"command", command_json(claimed)}}));
        cloud().route("POST", complete_path(claimed.command_id),
                      zelmorant::testing::CloudReply::json(completion_status, json::Json{{"ok", true}}));
    }

    static ProcessSeams seams() {
        return ProcessSeams{[] { return env(); }};
    }
    Status process_listed(const cloud::CloudCommand& listed) {
        return run(process(lock(), listed, kStationId, seams()));
    }

    // The one completion body sent for the command.
    json::Json completion(const std::string& id) {
        auto sent = requests_to(complete_path(id));
        // EXPECT does not leave the function, so the empty case needs its own return before back()
        // is called. With several requests the last body is returned and the test still fails.
        EXPECT_EQ(sent.size(), 1u);
        if (sent.empty()) return nullptr;
        auto body = json::parse(sent.back().body);
        EXPECT_TRUE(body.has_value());
        return body ? *body : json::Json();
    }

    std::optional<std::string> record_state(const std::string& id) {
        auto d = inspector();
        auto stmt = d.connection().prepare("SELECT state FROM station_command WHERE command_id=?1");
        EXPECT_TRUE(stmt.has_value());
        EXPECT_TRUE(stmt->bind_all(id).has_value());
        // No row means the command was never recorded, which the caller sees as nullopt and not as
        // an empty state.
        if (!*stmt->step()) return std::nullopt;
        return *stmt->text(0);
    }
    std::vector<db::AuditQueueRow> audit_rows(const std::string& adapter_id = "adapter-1") {
        auto d = inspector();
        auto rows = d.pending_audit_events(adapter_id, 100);
        EXPECT_TRUE(rows.has_value());
        return rows ? *rows : std::vector<db::AuditQueueRow>{};
    }
    std::int64_t count(const std::string& table) {
        auto d = inspector();
        // SQL cannot bind a table name, so it is joined into the text and must be a plain table
        // name. count(*) gives one row even for an empty table, hence the check that step() finds
        // one.
        auto stmt = d.connection().prepare("SELECT count(*) FROM " + table);
        EXPECT_TRUE(stmt.has_value());
        EXPECT_TRUE(*stmt->step());
        return *stmt->int64(0);
    }

    std::string public_key;
};

}  // namespace zelmorant::station_commands::testing

/*
 * Seals test commands through a separate Python process, so the C++ code can be checked against
 * envelopes it did not make itself. A request is built as JSON, written to a temporary file and
 * passed to the script by path; the answer comes back on the child's standard output and is
 * parsed. Sealing and key checking share that one round trip and differ in the request's mode.
 */
#include "python_sealer.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/temp_dir.hpp"

extern char** environ;

namespace zelmorant::command_crypto::testing {
namespace {

// Found next to this source file through __FILE__, so the script has to stay in the same
// directory.
const std::filesystem::path kScript = std::filesystem::path(__FILE__).parent_path() / "seal_envelope.py";

// Runs the sealer on one request and returns its parsed answer; throws when
// it fails (a test fixture fault, not a result).
json::Json run_sealer(const json::Json& request) {
    zelmorant::testing::TempDir dir;
    const auto input = dir / "request.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child opens it.
    std::ofstream(input) << request.dump();

    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate has to be made before the closes below, which drop the child's original pipe
    // ends. Standard error is not redirected, so the script's messages show up in the test output.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    // argv needs mutable char pointers, so these strings own the text and must outlive the spawn
    // call.
    std::string python = "/usr/bin/python3", script = kScript.string(), path = input.string();
    char* argv[] = {python.data(), script.data(), path.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must go, or the read loop would never see end of file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start the Python sealer");
    }
    std::string out;
    std::array<char, 4096> buf;
    // Reads until the child closes its output, and only then waits for it: a child blocked on a
    // full pipe would never exit. A read interrupted by a signal is retried.
    for (;;) {
        ssize_t n = read(fds[0], buf.data(), buf.size());
        if (n > 0)
            out.append(buf.data(), static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the Python sealer failed");
    auto answer = json::parse(out);
    if (!answer) throw std::runtime_error("unreadable sealer answer: " + answer.error().message());
    return *answer;
}

}  // namespace

// The clear fields as the script receives them, without the envelope. An absent adapter_id is sent
// as an explicit null, so the key is present either way.
json::Json fields_json(const cloud::CloudCommand& f) {
    return json::Json{{"company_id", f.company_id},
                      {"station_id", f.station_id},
                      {"branch_id", f.branch_id},
                      {"operation", f.operation},
                      {"adapter_id", f.adapter_id ? json::Json(*f.adapter_id) : json::Json(nullptr)},
                      {"nonce", f.nonce},
                      {"expires_at", f.expires_at}};
}

cloud::CommandEnvelope envelope_of(const json::Json& v) {
    return cloud::CommandEnvelope{v.at("version").get<std::uint8_t>(), v.at("ephemeral_public_key").get<std::string>(),
                                  v.at("salt").get<std::string>(), v.at("iv").get<std::string>(),
                                  v.at("ciphertext").get<std::string>()};
}

std::vector<Sealed> python_seal(const std::string& public_key, const std::vector<SealItem>& items) {
    // Starting from an empty array keeps "items" a list even when there is nothing to seal.
    json::Json request{{"mode", "seal"}, {"public_key", public_key}, {"items", json::Json::array()}};
    for (const auto& item : items)
        request["items"].push_back({{"fields", fields_json(item.command)},
                                    {"payload", item.payload},
                                    {"salt_len", item.salt_len},
                                    {"compressed", item.compressed}});
    auto answer = run_sealer(request);
    std::vector<Sealed> out;
    // Answers are matched to items by position: item 0 takes envelopes[0] and aad[0]. The command
    // is a copy, so the caller's item keeps its own envelope.
    for (std::size_t i = 0; i < items.size(); ++i) {
        cloud::CloudCommand command = items[i].command;
        command.envelope = envelope_of(answer.at("envelopes").at(i));
        out.push_back({std::move(command), answer.at("aad").at(i).get<std::string>()});
    }
    return out;
}

bool python_public_key_matches(const std::string& public_key, const std::string& private_key) {
    auto answer = run_sealer({{"mode", "check_public"}, {"public_key", public_key}, {"private_key", private_key}});
    // "matches" is looked up only when the key loaded, because && stops at the first false.
    return answer.at("loads").get<bool>() && answer.at("matches").get<bool>();
}

}  // namespace zelmorant::command_crypto::testing

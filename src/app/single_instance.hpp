#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zelmorant::app {

// What a later launch hands to the running instance.
struct LaunchMessage {
    std::vector<std::string> args;  // in order, the program name left out
    std::string cwd;

    friend bool operator==(const LaunchMessage&, const LaunchMessage&) = default;
};

// The message of a later launch as it arrives on the socket (JSON: "args",
// a list of strings, and "cwd", a string); nullopt for anything else.
std::optional<LaunchMessage> read_launch_message(std::string_view text);

// One running station per user: the first launch holds a lock file and
// listens on a Unix-domain socket, both in a directory only the user can
// enter; a later launch connects, hands over its arguments and ends. A later
// launch whose connection is refused while the lock comes free (the station
// quit meanwhile) takes the lock and is the station itself. Peers of
// another user are refused on both sides.
class SingleInstance {
public:
    // Called on the listener's own thread, once per later launch, in the
    // order they arrive; the shell hands the message to its main thread.
    using Handler = std::function<void(LaunchMessage)>;

    struct Options {
        // How long a later launch waits for the first to listen and answer.
        std::chrono::milliseconds hand_over_limit{5000};
        // How long the first waits for one later launch to send its message.
        std::chrono::milliseconds receive_limit{5000};
    };

    // The first launch gets the running instance; a later launch hands
    // `launch` over and gets null. An error when the directory is not
    // private or the hand-over failed.
    static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& dir,
                                                           const LaunchMessage& launch, Handler handler);
    static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& dir,
                                                           const LaunchMessage& launch, Handler handler,
                                                           Options options);

    // Stops listening, removes the socket and releases the lock.
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    struct Impl;

private:
    explicit SingleInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// "$XDG_RUNTIME_DIR/com.zelmorant.station", or a per-user directory under
// the system temp dir when no runtime directory is set.
std::filesystem::path default_instance_directory();

}  // namespace zelmorant::app

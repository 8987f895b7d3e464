#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "lib/gio/gobject_ptr.hpp"
#include "lib/gio/variant.hpp"

using GDBusConnection =
    struct _GDBusConnection;                // NOLINT(bugprone-reserved-identifier): the C library's own struct name
using GCancellable = struct _GCancellable;  // NOLINT(bugprone-reserved-identifier): the C library's own struct name
using GMainContext = struct _GMainContext;  // NOLINT(bugprone-reserved-identifier): the C library's own struct name

namespace zelmorant::gio {

enum class Bus { System, Session };

// A D-Bus signal as delivered to a subscription.
struct Signal {
    std::string sender;
    std::string path;
    std::string interface;
    std::string member;
    Variant parameters;
};

// What to match; empty fields match anything.
struct SignalMatch {
    std::string sender;
    std::string interface;
    std::string member;
    std::string path;
    std::string arg0;
};

// A private connection to a message bus, owned by one thread: replies to
// asynchronous calls and subscribed signals are delivered to the thread's
// default main context at the time of the call or subscription, while that
// context is iterated. `close` (or the destructor, on the same thread) cancels
// what is pending, unsubscribes, waits until no callback of this connection
// can run any more and closes the connection.
class Connection {
public:
    using Reply = std::function<void(Result<Variant>)>;
    using Handler = std::function<void(const Signal&)>;

    // No time limit on a call (the caller bounds it and cancels it).
    static constexpr int kNoTimeout = -2;
    // The bus's default limit (25 s).
    static constexpr int kDefaultTimeout = -1;

    static Result<std::unique_ptr<Connection>> open(Bus bus);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A blocking method call. `reply_type` is checked when given.
    Result<Variant> call_sync(std::string_view destination, std::string_view path, std::string_view interface,
                              std::string_view method, const Variant& parameters = {}, std::string_view reply_type = {},
                              int timeout_ms = kDefaultTimeout);
    // An asynchronous method call; `done` runs on the owning thread's
    // context, never after `close` began.
    void call(std::string_view destination, std::string_view path, std::string_view interface, std::string_view method,
              const Variant& parameters, std::string_view reply_type, int timeout_ms, Reply done);

    void subscribe(const SignalMatch& match, Handler handler);
    // Runs `fn` when the bus connection is lost (not after `close` began).
    void on_closed(std::function<void()> fn);

    void close();

    struct State;  // shared with the callbacks handed to GLib

private:
    explicit Connection(GDBusConnection* connection);

    GObjectPtr<GDBusConnection> connection_;
    GMainContext* context_ = nullptr;
    GObjectPtr<GCancellable> cancellable_;
    std::shared_ptr<State> state_;
    std::vector<unsigned> subscriptions_;
    unsigned long closed_handler_ = 0;
    bool closed_ = false;
};

// A blocking method call on a connection owned elsewhere (GDBus allows it
// from any thread). `reply_type` is checked when given.
Result<Variant> call_sync(GDBusConnection* connection, std::string_view destination, std::string_view path,
                          std::string_view interface, std::string_view method, const Variant& parameters = {},
                          std::string_view reply_type = {}, int timeout_ms = Connection::kDefaultTimeout);

}  // namespace zelmorant::gio

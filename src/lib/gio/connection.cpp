/*
 * Runs D-Bus calls and signal subscriptions over a private GDBus connection and hands the results
 * to C++ callbacks. Each asynchronous call or subscription gives GLib a heap closure that shares
 * State and is counted in it until GLib releases it. Closing sets a flag that silences those
 * callbacks, then iterates the main context until the count is zero, and only then drops the
 * connection. The count and flags have no lock, so use and delivery must stay on the owning
 * thread.
 */
#include "lib/gio/connection.hpp"

#include <gio/gio.h>

#include "lib/gio/gio_error.hpp"

namespace zelmorant::gio {

struct Connection::State {
    // Closures handed to GLib whose release has not happened yet.
    int outstanding = 0;
    // Set once by close(). Callbacks that still arrive check it, free what they hold and skip the
    // user's function.
    bool closing = false;
    std::function<void()> on_closed;
};

namespace {

// GLib reads a null string as "not given", which for a signal match means any value; an empty
// string would not mean that.
const char* or_null(const std::string& s) {
    return s.empty() ? nullptr : s.c_str();
}

}  // namespace

// Takes over the caller's reference to the connection. The context reference taken here is given
// back in the destructor.
Connection::Connection(GDBusConnection* connection)
    : connection_(GObjectPtr<GDBusConnection>::adopt(connection)),
      context_(g_main_context_ref_thread_default()),
      cancellable_(GObjectPtr<GCancellable>::adopt(g_cancellable_new())),
      state_(std::make_shared<State>()) {}

Result<std::unique_ptr<Connection>> Connection::open(Bus bus) {
    GError* error = nullptr;
    gchar* address =
        g_dbus_address_get_for_bus_sync(bus == Bus::System ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return fail(take_error(error).context("no D-Bus address"));
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!connection) return fail(take_error(error).context("cannot connect to D-Bus"));
    // With exit-on-close set, GLib would end the whole process when the bus goes away.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return std::unique_ptr<Connection>(new Connection(connection));
}

Connection::~Connection() {
    // close() still iterates context_, so the reference must be dropped after it.
    close();
    g_main_context_unref(context_);
}

Result<Variant> Connection::call_sync(std::string_view destination, std::string_view path, std::string_view interface,
                                      std::string_view method, const Variant& parameters, std::string_view reply_type,
                                      int timeout_ms) {
    if (closed_) return fail("D-Bus connection closed");
    return gio::call_sync(connection_.get(), destination, path, interface, method, parameters, reply_type, timeout_ms);
}

Result<Variant> call_sync(GDBusConnection* connection, std::string_view destination, std::string_view path,
                          std::string_view interface, std::string_view method, const Variant& parameters,
                          std::string_view reply_type, int timeout_ms) {
    // The views need not end in a null byte, so they are copied before GLib gets C strings.
    const std::string dest(destination), p(path), iface(interface), m(method), rt(reply_type);
    // GLib treats a malformed path as a programming error and returns null without filling in the
    // GError, so it is caught beforehand.
    if (!g_variant_is_object_path(p.c_str())) return fail("invalid D-Bus object path");
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(connection, or_null(dest), p.c_str(), or_null(iface), m.c_str(), parameters.get(),
                                    rt.empty() ? nullptr : G_VARIANT_TYPE(rt.c_str()), G_DBUS_CALL_FLAGS_NONE,
                                    timeout_ms == Connection::kNoTimeout ? G_MAXINT : timeout_ms, nullptr, &error);
    if (!reply) return fail(take_error(error));
    return Variant::adopt(reply);
}

namespace {

struct PendingCall {
    std::shared_ptr<Connection::State> state;
    Connection::Reply done;
};

// Runs once per call, also after cancellation. The result is fetched even while closing, since the
// finish function hands over a reply or an error that must be freed.
void call_finished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // Counted down before the user's function runs, so that a close() made from inside it does not
    // wait for this very call.
    --pending->state->outstanding;
    if (pending->state->closing) {
        if (reply) g_variant_unref(reply);
        if (error) g_error_free(error);
        return;
    }
    if (reply)
        pending->done(Variant::adopt(reply));
    else
        pending->done(tl::unexpected<Error>(take_error(error)));
}

struct Subscription {
    std::shared_ptr<Connection::State> state;
    Connection::Handler handler;
};

void signal_received(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                     const gchar* member, GVariant* parameters, gpointer data) {
    auto* sub = static_cast<Subscription*>(data);
    if (sub->state->closing) return;
    Signal signal{sender ? sender : "", path ? path : "", interface ? interface : "", member ? member : "",
                  Variant::ref(parameters)};
    sub->handler(signal);
}

// GLib calls this when it lets go of the subscription, not at the moment of unsubscribing. It is
// the one place where the closure is freed and counted down.
void subscription_released(gpointer data) {
    auto* sub = static_cast<Subscription*>(data);
    --sub->state->outstanding;
    delete sub;
}

void connection_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    auto* state = static_cast<Connection::State*>(data);
    if (state->closing || !state->on_closed) return;
    // Runs a copy, so the function may install another through on_closed() without destroying
    // itself while running.
    auto fn = state->on_closed;
    fn();
}

}  // namespace

void Connection::call(std::string_view destination, std::string_view path, std::string_view interface,
                      std::string_view method, const Variant& parameters, std::string_view reply_type, int timeout_ms,
                      Reply done) {
    const std::string dest(destination), p(path), iface(interface), m(method), rt(reply_type);
    if (closed_ || !g_variant_is_object_path(p.c_str())) {
        // Report through the context, like any reply.
        auto state = state_;
        // The closure holds its own share of State, so it can run after the Connection is gone. On
        // a closed connection the closing flag is already set and `done` is dropped; only a bad
        // path on an open one reports the error.
        auto* pending = new PendingCall{state, std::move(done)};
        ++state->outstanding;
        GSource* idle = g_idle_source_new();
        // Idle sources default to priority 200 and could wait behind other work; this puts the
        // error at 0, the default for ordinary events.
        g_source_set_priority(idle, G_PRIORITY_DEFAULT);
        g_source_set_callback(
            idle,
            [](gpointer data) -> gboolean {
                std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
                --call->state->outstanding;
                if (!call->state->closing) call->done(tl::unexpected<Error>(Error("invalid D-Bus call")));
                return G_SOURCE_REMOVE;
            },
            pending, nullptr);
        g_source_attach(idle, context_);
        // The context holds its own reference once the source is attached.
        g_source_unref(idle);
        return;
    }
    auto* pending = new PendingCall{state_, std::move(done)};
    // Counted before GLib gets the closure; call_finished takes it off again.
    ++state_->outstanding;
    g_dbus_connection_call(connection_.get(), or_null(dest), p.c_str(), or_null(iface), m.c_str(), parameters.get(),
                           rt.empty() ? nullptr : G_VARIANT_TYPE(rt.c_str()), G_DBUS_CALL_FLAGS_NONE,
                           timeout_ms == kNoTimeout ? G_MAXINT : timeout_ms, cancellable_.get(), &call_finished,
                           pending);
}

void Connection::subscribe(const SignalMatch& match, Handler handler) {
    if (closed_) return;
    auto* sub = new Subscription{state_, std::move(handler)};
    ++state_->outstanding;
    const guint id = g_dbus_connection_signal_subscribe(
        connection_.get(), or_null(match.sender), or_null(match.interface), or_null(match.member), or_null(match.path),
        or_null(match.arg0), G_DBUS_SIGNAL_FLAGS_NONE, &signal_received, sub, &subscription_released);
    subscriptions_.push_back(id);
}

void Connection::on_closed(std::function<void()> fn) {
    if (closed_) return;
    state_->on_closed = std::move(fn);
    // The signal is connected once; later calls only replace the stored function. The raw State
    // pointer is good because close() disconnects the handler while State is alive.
    if (!closed_handler_)
        closed_handler_ = g_signal_connect(connection_.get(), "closed", G_CALLBACK(connection_closed), state_.get());
}

// Repeated calls return at once, which lets the destructor call it after an explicit close. The
// flags go up before anything is cancelled, so no callback run by the loop reaches user code. With
// two calls pending and one subscription the count starts at 3, and the loop ends when both
// replies and the release have come in.
void Connection::close() {
    if (closed_) return;
    closed_ = true;
    state_->closing = true;
    g_cancellable_cancel(cancellable_.get());
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_.get(), id);
    subscriptions_.clear();
    if (closed_handler_) g_signal_handler_disconnect(connection_.get(), closed_handler_);
    closed_handler_ = 0;
    // Cancelled replies and released subscriptions arrive through the
    // context; wait for all of them so that nothing refers to us later.
    while (state_->outstanding > 0) g_main_context_iteration(context_, TRUE);
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    connection_.reset();
}

}  // namespace zelmorant::gio

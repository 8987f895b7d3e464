// The GLib / GDBus wrappers, against a private bus (tests/lib/gio/with-session-bus).
#include <gtest/gtest.h>

#include "lib/gio/connection.hpp"
#include "lib/gio/gio_error.hpp"
#include "lib/gio/main_context.hpp"
#include "lib/gio/variant.hpp"

namespace zelmorant::gio {
namespace {

using namespace std::chrono_literals;

TEST(GioVariant, BuildersAndCheckedReaders) {
    const std::vector<std::uint8_t> data = {0, 1, 255};
    auto v = Variant::tuple({Variant::bytes(data),
                             Variant::dictionary({{"type", Variant::string("request")}, {"n", Variant::uint16(7)}}),
                             Variant::strings({"a", "b"}), Variant::boolean(true)});
    // The signature lists the children in order: ay for the bytes, a{sv} for the dictionary with
    // its values boxed as variants, as for the strings and b for the boolean.
    EXPECT_EQ(v.type(), "(aya{sv}asb)");
    EXPECT_EQ(v.child(0).as_bytes(), data);
    EXPECT_EQ(v.child(1).lookup("type")->as_string(), "request");
    EXPECT_EQ(v.child(1).lookup("n")->as_uint16(), 7);
    EXPECT_FALSE(v.child(1).lookup("missing"));
    EXPECT_EQ(v.child(2).as_strings(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(v.child(3).as_bool(), true);
    // Wrong types read as nothing, never as a crash.
    EXPECT_FALSE(v.child(3).as_string());
    EXPECT_FALSE(v.child(0).as_strings());
    EXPECT_FALSE(v.child(7));
    // Child 2 is a string array, not a dictionary, so looking up "a" gives nothing although the
    // array holds that string.
    EXPECT_FALSE(v.child(2).lookup("a"));
    EXPECT_FALSE(Variant::object_path("not a path"));
    EXPECT_EQ(Variant::object_path("/org/bluez/hci0").as_string(), "/org/bluez/hci0");
    Variant copy = v;
    EXPECT_EQ(copy.type(), v.type());
}

TEST(GioMainContext, ScheduledCallbacksRunOnlyWhileIterated) {
    std::vector<int> order;
    {
        MainContext context;
        // The later callback is scheduled first, so the result 1, 2 shows that due times decide,
        // not the order of these calls.
        context.schedule(30ms, [&] { order.push_back(2); });
        context.schedule(0ms, [&] { order.push_back(1); });
        context.schedule(10h, [&] { order.push_back(99); });  // dropped with the context
        EXPECT_TRUE(order.empty());
        const auto start = MainContext::Clock::now();
        context.run_until([&] { return order.size() == 2; }, start + 5s);
        EXPECT_EQ(order, (std::vector<int>{1, 2}));
        // Nothing ready: returns at the deadline.
        const auto before = MainContext::Clock::now();
        context.run_until([] { return false; }, before + 50ms);
        EXPECT_GE(MainContext::Clock::now() - before, 50ms);
    }
    // The vector is declared outside the block so that it outlives the context and can be checked
    // after the 10-hour callback is gone.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(GioConnection, CallsRepliesAndSignalsGoToTheOwningContext) {
    MainContext context;
    // GDBus delivers replies and signals to the context that is the thread's default when the call
    // or subscription is made, so this has to come before them. Declared after the context, it is
    // also destroyed before it.
    ThreadDefault push(context);
    auto bus = Connection::open(Bus::Session);
    ASSERT_TRUE(bus) << bus.error().message();
    auto& c = **bus;

    // A D-Bus reply body is a tuple, hence the type (as) and child(0) for its single argument.
    auto names =
        c.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", {}, "(as)");
    ASSERT_TRUE(names);
    auto list = names->child(0).as_strings().value();
    EXPECT_NE(std::find(list.begin(), list.end(), "org.freedesktop.DBus"), list.end());

    // No one owns this name on the private bus, so the bus itself answers with an error, and its
    // D-Bus name has to be kept in the result.
    auto missing = c.call_sync("org.example.Missing", "/", "org.example.Missing", "Nothing");
    ASSERT_FALSE(missing);
    ASSERT_TRUE(gio_error(missing.error()));
    EXPECT_EQ(gio_error(missing.error())->dbus_name, "org.freedesktop.DBus.Error.ServiceUnknown");

    // The outer optional tells whether the callback has run, the Result inside it whether the call
    // succeeded.
    std::optional<Result<Variant>> reply;
    c.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", {}, "(s)",
           Connection::kDefaultTimeout, [&](Result<Variant> r) { reply = std::move(r); });
    EXPECT_FALSE(reply);  // only while the context is iterated
    context.run_until([&] { return reply.has_value(); }, MainContext::Clock::now() + 5s);
    ASSERT_TRUE(reply && *reply);
    // GetId returns a 128-bit GUID in hex, four bits a digit, so 32 characters.
    EXPECT_EQ((**reply).child(0).as_string()->size(), 32u);

    std::vector<std::string> appeared;
    c.subscribe({"org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", ""},
                [&](const Signal& s) {
                    // The signal's arguments are name, old owner and new owner. An empty new owner
                    // means that the name went away, so just names that gain an owner are
                    // recorded.
                    if (s.parameters.child(2).as_string().value_or("").size() > 0)
                        appeared.push_back(*s.parameters.child(0).as_string());
                });
    // The match rule goes to the bus without waiting; a round trip on the
    // same connection makes sure it is in place before the new name appears.
    ASSERT_TRUE(
        c.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", {}, "(s)"));
    auto other = Connection::open(Bus::Session);
    ASSERT_TRUE(other);
    context.run_until([&] { return !appeared.empty(); }, MainContext::Clock::now() + 5s);
    EXPECT_FALSE(appeared.empty());
}

TEST(GioConnection, CloseDropsPendingCallbacks) {
    MainContext context;
    ThreadDefault push(context);
    auto bus = Connection::open(Bus::Session);
    ASSERT_TRUE(bus);
    bool called = false;
    (*bus)->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", {}, "(s)",
                 Connection::kNoTimeout, [&](Result<Variant>) { called = true; });
    (*bus)->subscribe({"", "", "", "", ""}, [&](const Signal&) { called = true; });
    (*bus)->close();
    // The predicate never holds, so the context is iterated for the full 50 ms, in which a
    // surviving callback would have its chance to run.
    context.run_until([] { return false; }, MainContext::Clock::now() + 50ms);
    EXPECT_FALSE(called);
    auto after = (*bus)->call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId");
    EXPECT_FALSE(after);
}

}  // namespace
}  // namespace zelmorant::gio

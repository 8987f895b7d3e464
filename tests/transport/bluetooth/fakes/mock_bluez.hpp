/*
 * Runs a mock BlueZ service in a child process and drives it over D-Bus, so that the real client
 * code can be tested against it. The constructor returns only once the service owns its name on
 * the bus, and stop() returns after the name is gone or the wait runs out. Helpers that add
 * objects return object paths, and these are the handles that later helpers expect: adapter and
 * printer first, then service, then characteristic. What the client did is read back from the
 * mock's own log of method calls.
 */
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/gio/connection.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves it to the program to declare this. Passing it on gives the child the same bus
// settings as the test.
extern char** environ;

namespace zelmorant::testing {

// A mocked BlueZ (python3-dbusmock with our template) on the system bus,
// which the test wrapper points at a private session bus. One per test.
class MockBluez {
public:
    static constexpr const char* kTemplate =
        ZELMORANT_TEST_SUPPORT_DIR "/../transport/bluetooth/fakes/bluez_template.py";

    MockBluez() {
        auto bus = gio::Connection::open(gio::Bus::System);
        if (!bus) throw std::runtime_error("no test bus: " + bus.error().message());
        bus_ = std::move(*bus);
        const std::string log = (dir_ / "dbusmock.log").string();
        std::vector<std::string> args = {"/usr/bin/python3", "-m", "dbusmock", "--template", kTemplate, "-l", log};
        std::vector<char*> argv;
        // These pointers lead into the strings of args, so args must be complete before this loop
        // and stay unchanged until the spawn. The null pointer added afterwards marks the end of
        // the list.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's output goes to files in the temporary directory. This keeps it out of the
        // test's output and lets a failed start quote what was written to stderr.
        posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout").c_str(), O_WRONLY | O_CREAT, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(), O_WRONLY | O_CREAT, 0600);
        // posix_spawn takes the path as given and does not search PATH. It returns the error
        // number directly, so zero is the only success.
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start dbusmock");
        // A successful spawn means only that the process exists. Calls to org.bluez make sense
        // once the name has an owner, which is what this waits for.
        if (!wait_for_owner(true)) throw std::runtime_error("dbusmock did not start: " + read_file(dir_ / "stderr"));
    }

    ~MockBluez() { stop(); }

    // Ends the mock (BlueZ goes away).
    void stop() {
        // Makes a second call, such as the destructor's after a test's own stop(), do nothing. It
        // also matters for kill(), where 0 would signal the whole process group and -1 every
        // process it may reach.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        // Reaps the child so that it does not linger as a zombie.
        waitpid(pid_, &status, 0);
        pid_ = -1;
        // The bus notices the lost connection on its own time, so the name can outlive the process
        // briefly. Without this wait a test could still see BlueZ as present.
        wait_for_owner(false);
    }

    gio::Variant call(const std::string& path, const std::string& iface, const std::string& method,
                      const gio::Variant& params = {}, const std::string& reply = {}) {
        // Any failed call becomes an exception that starts with the method's name, so helpers
        // built on this need no checks of their own and a broken setup ends the test at once.
        auto r = bus_->call_sync("org.bluez", path, iface, method, params, reply, 5000);
        if (!r) throw std::runtime_error(method + ": " + r.error().message());
        return *r;
    }
    gio::Variant mock(const std::string& method, std::vector<gio::Variant> params, const std::string& reply = {}) {
        // The template's control methods sit on the root object. The arguments are packed into one
        // tuple because a D-Bus message body is one.
        return call("/", "org.bluez.Mock", method, gio::Variant::tuple(params), reply);
    }

    std::string add_adapter(const std::string& name = "hci0") {
        // The reply is a tuple with one object path, hence child(0).
        return *mock("AddPrinterAdapter", {gio::Variant::string(name), gio::Variant::string("Station")}, "(o)")
                    .child(0)
                    .as_string();
    }
    // Uses the adapter hci0, as do the other helpers that name one, which is the default of
    // add_adapter().
    std::string add_printer(const std::string& address, const std::string& name, std::vector<std::string> uuids,
                            bool advertising = true) {
        return *mock("AddPrinter",
                     {gio::Variant::string("hci0"), gio::Variant::string(address), gio::Variant::string(name),
                      gio::Variant::strings(uuids), gio::Variant::boolean(advertising)},
                     "(o)")
                    .child(0)
                    .as_string();
    }
    void advertise_on_discovery(const std::string& address, const std::string& name, std::vector<std::string> uuids,
                                std::uint32_t repeats, bool resolve_on_connect = true) {
        // The variant types have to match the method's signature exactly, as D-Bus does not
        // convert between integer types; repeats therefore travels as uint32.
        mock("AdvertiseOnDiscovery",
             {gio::Variant::string("hci0"), gio::Variant::string(address), gio::Variant::string(name),
              gio::Variant::strings(uuids), gio::Variant::uint32(repeats), gio::Variant::boolean(resolve_on_connect)});
    }
    std::string add_service(const std::string& device, const std::string& name, const std::string& uuid) {
        return *mock("AddGattService",
                     {gio::Variant::object_path(device), gio::Variant::string(name), gio::Variant::string(uuid)}, "(o)")
                    .child(0)
                    .as_string();
    }
    // Takes the path returned by add_service(). Its own result is what set_write_behaviour() and
    // writes() expect.
    std::string add_characteristic(const std::string& service, const std::string& name, const std::string& uuid,
                                   std::vector<std::string> flags, std::uint16_t mtu) {
        return *mock("AddGattCharacteristic",
                     {gio::Variant::object_path(service), gio::Variant::string(name), gio::Variant::string(uuid),
                      gio::Variant::strings(flags), gio::Variant::uint16(mtu)},
                     "(o)")
                    .child(0)
                    .as_string();
    }
    void set_powered(bool on) { mock("SetPowered", {gio::Variant::string("hci0"), gio::Variant::boolean(on)}); }
    void set_connect_behaviour(const std::string& device, bool resolve, const std::string& error = {}) {
        // The error is sent even when it is empty, since D-Bus methods have no optional arguments.
        mock("SetConnectBehaviour",
             {gio::Variant::object_path(device), gio::Variant::boolean(resolve), gio::Variant::string(error)});
    }
    void set_services_resolved(const std::string& device, bool resolved) {
        mock("SetServicesResolved", {gio::Variant::object_path(device), gio::Variant::boolean(resolved)});
    }
    void set_write_behaviour(const std::string& characteristic, int fail_after, int disconnect_after) {
        mock("SetWriteBehaviour", {gio::Variant::object_path(characteristic), gio::Variant::int32(fail_after),
                                   gio::Variant::int32(disconnect_after)});
    }
    void pair(const std::string& address) {
        mock("PairDevice",
             {gio::Variant::string("hci0"), gio::Variant::string(address), gio::Variant::int32(0x040680)});
    }

    struct Write {
        std::vector<std::uint8_t> value;
        std::string type;
    };
    std::vector<Write> writes(const std::string& characteristic) {
        std::vector<Write> out;
        // The reply holds one array of (time, arguments) pairs. child(0) here picks the array,
        // child(i) below one call, and child(1) its arguments.
        auto calls = call(characteristic, "org.freedesktop.DBus.Mock", "GetMethodCalls",
                          gio::Variant::tuple({gio::Variant::string("WriteValue")}), "(a(tav))")
                         .child(0);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            auto args = calls.child(i).child(1);
            Write w;
            // WriteValue takes the bytes and then a dictionary of options, each boxed in a
            // variant, so both need unboxing. A value that cannot be read as bytes is kept as an
            // empty one, so the number of writes still adds up.
            w.value = args.child(0).unboxed().as_bytes().value_or(std::vector<std::uint8_t>{});
            // Without a "type" option the field stays empty, which a test can tell from an
            // explicit type.
            if (auto type = args.child(1).unboxed().lookup("type")) w.type = type->as_string().value_or("");
            out.push_back(std::move(w));
        }
        return out;
    }
    std::size_t calls(const std::string& path, const std::string& method) {
        return call(path, "org.freedesktop.DBus.Mock", "GetMethodCalls",
                    gio::Variant::tuple({gio::Variant::string(method)}), "(a(tav))")
            .child(0)
            .size();
    }
    // False also while the device does not exist.
    bool connected(const std::string& device) {
        // Goes to the bus directly instead of through call(), which would throw on the error reply
        // for an unknown device.
        auto r = bus_->call_sync(
            "org.bluez", device, "org.freedesktop.DBus.Properties", "Get",
            gio::Variant::tuple({gio::Variant::string("org.bluez.Device1"), gio::Variant::string("Connected")}), "(v)",
            5000);
        return r && r->child(0).unboxed().as_bool().value_or(false);
    }
    // Waits (up to 5 s) until the device's link is up.
    bool wait_connected(const std::string& device) {
        for (int i = 0; i < 500; ++i) {
            if (connected(device)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    // Polls up to 1000 times with 10 ms between, so at least 10 seconds pass before it gives up.
    // It asks the bus itself, which can answer whether or not the mock is running.
    bool wait_for_owner(bool wanted) {
        for (int i = 0; i < 1000; ++i) {
            auto r = bus_->call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", gio::Variant::tuple({gio::Variant::string("org.bluez")}), "(b)");
            // A failed call or an unreadable reply matches neither true nor false, so it counts as
            // one more try and not as an absent owner.
            if (r && r->child(0).as_bool() == wanted) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Declared first and so destroyed last. The child has been stopped by then, as the
    // destructor's body runs before any member goes.
    TempDir dir_;
    std::unique_ptr<gio::Connection> bus_;
    // -1 means there is no child to stop.
    pid_t pid_ = -1;
};

}  // namespace zelmorant::testing

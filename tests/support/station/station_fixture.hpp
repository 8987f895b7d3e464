#pragma once

// The station fixtures, one on top of the other: a temporary data directory
// with the station's database file in it (StationDatabase), the station
// with that database, an in-memory key store and the test runtime
// (StationFixture), and the station beside the local HTTPS cloud
// (CloudStationFixture, support/station/cloud_station_fixture.hpp).

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/guarded.hpp"
#include "common/runtime.hpp"
#include "credentials/key_store.hpp"
#include "db/database.hpp"
#include "support/temp_dir.hpp"
#include "support/test_runtime.hpp"

namespace zelmorant::testing {

// A printer row as a test wants it, also with values the station never
// writes (any connection word, any availability).
struct PrinterSpec {
    std::string id;  // empty: "p-" and the adapter id
    std::optional<std::string> adapter_id;
    std::string connection = "wifi";
    std::string endpoint = "10.0.0.1:9100";
    std::string physical_id;  // empty: the id
    std::string name;         // empty: the id
    std::string availability = "ready";
    std::string created_at;  // empty: now
    std::optional<std::string> usb_uri;
    // Stored in the key store under "adapter:<adapter id>".
    std::optional<std::string> adapter_key;
};

// A temporary data directory with the station's database file
// "station.sqlite" in it, behind the lock the station uses.
class StationDatabase {
public:
    StationDatabase();
    StationDatabase(const StationDatabase&) = delete;
    StationDatabase& operator=(const StationDatabase&) = delete;

    const std::filesystem::path& data_dir() const { return dir_.path(); }
    std::filesystem::path db_path() const { return dir_ / "station.sqlite"; }

    // The database behind its lock.
    Guarded<db::Database>& lock() { return *lock_; }
    // Makes `shared` (e.g. a shell state's lock on a connection from open())
    // the lock of this station; the station's own connection closes.
    void use_lock(Guarded<db::Database>& shared);
    // Runs fn on the locked database; fails the test when the lock is
    // broken. True when fn returned nothing, else its value.
    template <class F>
    auto with(F&& fn) {
        auto r = lock().with(std::forward<F>(fn));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
        if constexpr (std::is_void_v<typename decltype(r)::value_type>)
            return r.has_value();
        else
            return *r;
    }
    // Breaks the lock: a holder throws.
    void poison();

    // A new connection to the file, readable whatever the lock's state
    // (also what a shell state is built from).
    db::Database open() const;
    db::Database inspector() const { return open(); }
    // Runs SQL through a second, plain connection.
    void exec(const std::string& sql) const;
    // Stores settings as the station does.
    void set_settings(std::initializer_list<std::pair<const char*, const char*>> settings);

    void add_printer(const PrinterSpec& printer) const;
    // A USB printer as the station writes it, with its queue's owner.
    void add_usb_printer(const std::string& adapter_id, const std::string& queue, const std::optional<std::string>& uri,
                         const std::string& owner, const std::string& name = "Caja USB") const;
    std::optional<db::PrinterRow> printer(const std::string& adapter_id) const;

    struct UsbCleanupRow {
        std::string queue_name;
        std::optional<std::string> usb_uri;
        std::int64_t pending = 0;
        std::string updated_at;
    };
    // The rows of usb_cleanup by queue name.
    std::vector<UsbCleanupRow> cleanups() const;

private:
    TempDir dir_;
    std::optional<Guarded<db::Database>> own_;
    Guarded<db::Database>* lock_ = nullptr;
};

// A station: its database (the StationDatabase members), a fresh
// in-memory key store installed for the test, and the test runtime.
class StationFixture : public ::testing::Test, public StationDatabase {
protected:
    StationFixture();
    // An empty in-memory store stays installed, so that nothing left running
    // reaches the user's key store.
    ~StationFixture() override;

    template <class T>
    static T run(runtime::Task<T> task) {
        return testing::run(std::move(task));
    }

    void set_key(const std::string& account, const std::string& value);
    std::optional<std::string> key(const std::string& account);

    std::shared_ptr<credentials::MemoryKeyStore> store_ = std::make_shared<credentials::MemoryKeyStore>();
};

}  // namespace zelmorant::testing

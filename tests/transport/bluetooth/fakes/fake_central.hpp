/*
 * Plays the BLE stack from a script, so that an operation can be tested without a radio. The
 * factory opens sessions that each own a virtual loop and a central; the central answers each
 * request by scheduling a delegate callback on that loop after the scripted delay. All sessions of
 * a factory share one read-only scenario and one record, which is guarded by its mutex. A
 * session's sleeps reach the record only when the session is destroyed, so read them after that.
 */
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transport/bluetooth/ble/bluetooth_device.hpp"
#include "transport/bluetooth/ble/central.hpp"
#include "transport/bluetooth/ble/session.hpp"
#include "transport/bluetooth/fakes/virtual_loop.hpp"

namespace zelmorant::testing {

namespace ble = transport::bluetooth::ble;
using std::chrono::milliseconds;

// Declared early because the scenario's write hook takes a reference to it.
class FakeCentral;

// One peripheral as the fake stack knows it.
struct FakePeripheral {
    std::string id = "AA:BB:CC:DD:EE:01";
    std::optional<std::string> name = "Printer";
    // When false, the peripheral can still be found by scanning and can still be connected to.
    bool known = true;                                         // retrieve() finds it
    // Each entry produces one report, so several entries make the same peripheral show up
    // repeatedly, and an empty list hides it from scans.
    std::vector<milliseconds> sightings = {milliseconds(30)};  // after the scan starts
    // Never schedules no answer at all, which leaves the caller waiting until its own time limit.
    enum class Connect { Succeeds, Fails, Never } connect = Connect::Succeeds;
    // An empty optional and an empty vector are different answers, and both reach the delegate as
    // they are.
    std::optional<std::vector<ble::GattService>> services =
        std::vector<ble::GattService>{{"0000ff00-0000-1000-8000-00805f9b34fb", "svc1"}};
    // Keyed by the service's handle, not by its UUID. A handle missing here is answered with an
    // empty optional, just like one mapped to it.
    std::map<std::string, std::optional<std::vector<ble::GattCharacteristic>>> characteristics = {
        {"svc1", std::vector<ble::GattCharacteristic>{{"FF02", "chr1", true, true}}}};
    std::size_t max_with_response = 512;
    std::size_t max_without_response = 20;
    milliseconds latency = milliseconds(2);          // of every answer
    // The three chunk numbers below count from 0 and start again with each session.
    std::optional<std::size_t> fail_write;           // this chunk's write is refused
    std::optional<std::size_t> silent_write;         // from this chunk on no answer comes
    std::optional<std::size_t> disconnect_at_write;  // the link drops while this chunk is written
    // Takes effect only if the connection succeeds. With a latency of 2 ms and 50 ms here, the
    // link drops 52 ms after connect() is called.
    std::optional<milliseconds> disconnect_after;    // the link drops this long after connecting
};

struct FakeScenario {
    std::vector<std::pair<milliseconds, ble::CentralState>> states = {{milliseconds(1), ble::CentralState::PoweredOn}};
    std::vector<FakePeripheral> peripherals = {FakePeripheral{}};
    // Called as each chunk is written (its index), e.g. to switch power off.
    std::function<void(FakeCentral&, std::size_t)> on_write;
};

struct FakeWrite {
    milliseconds at;
    std::string id;
    std::vector<std::uint8_t> bytes;
    ble::WriteType type;
};

// What the fake stack saw, over every session of a factory.
struct FakeRecord {
    std::mutex mutex;
    std::vector<FakeWrite> writes;
    std::vector<std::string> connects;
    std::vector<std::string> cancels;
    std::vector<std::vector<std::string>> scans;
    int stop_scans = 0;
    std::vector<milliseconds> sleeps;
    // The virtual time of the latest cancel_connection(), or zero if there was none.
    milliseconds ended_at{0};
    int sessions = 0;
};

class FakeCentral final : public ble::Central {
public:
    FakeCentral(VirtualLoop& loop, std::shared_ptr<const FakeScenario> scenario, std::shared_ptr<FakeRecord> record)
        : loop_(loop), scenario_(std::move(scenario)), record_(std::move(record)) {}

    // Delivers `fn` to the delegate `delay` from now.
    void later(milliseconds delay, std::function<void(ble::CentralDelegate&)> fn) {
        loop_.schedule(delay, [this, fn = std::move(fn)] {
            if (delegate_) fn(*delegate_);
        });
    }

    void start(ble::CentralDelegate& delegate) override {
        delegate_ = &delegate;
        for (const auto& [at, state] : scenario_->states)
            later(at, [state = state](ble::CentralDelegate& d) { d.state_changed(state); });
    }
    void stop() override { delegate_ = nullptr; }

    // Matches without regard to ASCII case but returns the scenario's spelling, which may differ
    // from what was asked for.
    std::optional<std::string> retrieve(std::string_view id) override {
        for (const auto& p : scenario_->peripherals)
            if (p.known && ble::equal_ignoring_ascii_case(p.id, id)) return p.id;
        return std::nullopt;
    }

    // The service filter is only recorded. Peripherals are reported whether or not they offer a
    // requested service, so a test of the filter has to look at the record.
    void scan(const std::vector<std::string>& services) override {
        {
            std::lock_guard lock(record_->mutex);
            record_->scans.push_back(services);
        }
        scanning_ = true;
        // Whether the scan is still on is checked at the time of each sighting. With sightings at
        // 30 and 60 ms, a stop_scan() at 40 lets only the first through.
        for (const auto& p : scenario_->peripherals)
            for (auto at : p.sightings)
                loop_.schedule(at, [this, id = p.id, name = p.name] {
                    if (delegate_ && scanning_) delegate_->discovered(id, name);
                });
    }
    void stop_scan() override {
        scanning_ = false;
        std::lock_guard lock(record_->mutex);
        ++record_->stop_scans;
    }

    void connect(const std::string& id) override {
        {
            std::lock_guard lock(record_->mutex);
            record_->connects.push_back(id);
        }
        const FakePeripheral* p = find(id);
        // An id outside the scenario fails after a fixed 1 ms, as there is no peripheral to take a
        // latency from.
        if (!p) return later(milliseconds(1), [id](ble::CentralDelegate& d) { d.connect_failed(id); });
        if (p->connect == FakePeripheral::Connect::Fails)
            later(p->latency, [id](ble::CentralDelegate& d) { d.connect_failed(id); });
        else if (p->connect == FakePeripheral::Connect::Succeeds)
            later(p->latency, [id](ble::CentralDelegate& d) { d.connected(id); });
        if (p->connect == FakePeripheral::Connect::Succeeds && p->disconnect_after)
            later(p->latency + *p->disconnect_after, [id](ble::CentralDelegate& d) { d.disconnected(id); });
    }
    // Only notes the request: no disconnected event follows from it.
    void cancel_connection(const std::string& id) override {
        std::lock_guard lock(record_->mutex);
        record_->cancels.push_back(id);
        record_->ended_at = loop_.elapsed();
    }
    // Expects an id from the scenario. A caller that waits for connected() has one, since unknown
    // ids only ever get connect_failed().
    void discover_services(const std::string& id) override {
        const FakePeripheral* p = find(id);
        auto services = p->services;
        later(p->latency, [id, services](ble::CentralDelegate& d) { d.services_discovered(id, services); });
    }
    void discover_characteristics(const std::string& id, const ble::GattService& service) override {
        const FakePeripheral* p = find(id);
        std::optional<std::vector<ble::GattCharacteristic>> list;
        if (auto it = p->characteristics.find(service.handle); it != p->characteristics.end()) list = it->second;
        later(p->latency,
              [id, service, list](ble::CentralDelegate& d) { d.characteristics_discovered(id, service, list); });
    }
    std::size_t maximum_write_length(const std::string& id, const ble::GattCharacteristic&,
                                     ble::WriteType type) override {
        const FakePeripheral* p = find(id);
        return type == ble::WriteType::WithResponse ? p->max_with_response : p->max_without_response;
    }
    void write(const std::string& id, const ble::GattCharacteristic&, std::vector<std::uint8_t> value,
               ble::WriteType type) override {
        const FakePeripheral* p = find(id);
        std::size_t index;
        {
            std::lock_guard lock(record_->mutex);
            // The index is taken under the same lock that records the write. It belongs to this
            // central, while the record's list keeps growing over later sessions.
            index = writes_++;
            record_->writes.push_back(FakeWrite{loop_.elapsed(), id, std::move(value), type});
        }
        // Called outside the lock, because a hook that calls, say, stop_scan() would otherwise
        // block on the mutex already held.
        if (scenario_->on_write) scenario_->on_write(*this, index);
        // An empty optional equals no index, so by default nothing happens. The drop is due after
        // 1 ms and the answer after 2 ms by default, so the delegate hears of the disconnection
        // first and still gets the write's result.
        if (p->disconnect_at_write == index)
            later(milliseconds(1), [id](ble::CentralDelegate& d) { d.disconnected(id); });
        // Comes after the disconnect check, so a chunk can drop the link and also stay unanswered.
        if (p->silent_write && index >= *p->silent_write) return;
        // Only the one chunk is refused: with fail_write at 2, chunks 0 and 1 succeed, 2 fails and
        // 3 succeeds again.
        const bool ok = p->fail_write != index;
        later(p->latency, [id, ok](ble::CentralDelegate& d) { d.write_completed(id, ok); });
    }

private:
    const FakePeripheral* find(std::string_view id) const {
        // The pointer leads into the scenario, which the central keeps alive and which is const,
        // so it stays valid for the central's lifetime.
        for (const auto& p : scenario_->peripherals)
            if (ble::equal_ignoring_ascii_case(p.id, id)) return &p;
        return nullptr;
    }

    VirtualLoop& loop_;
    std::shared_ptr<const FakeScenario> scenario_;
    std::shared_ptr<FakeRecord> record_;
    ble::CentralDelegate* delegate_ = nullptr;
    bool scanning_ = false;
    std::size_t writes_ = 0;
};

class FakeSession final : public ble::Session {
public:
    FakeSession(std::shared_ptr<const FakeScenario> scenario, std::shared_ptr<FakeRecord> record)
        : record_(record), central_(loop_, std::move(scenario), std::move(record)) {}
    // The members still exist while this body runs, which makes it the last point where the loop's
    // sleeps can be saved.
    ~FakeSession() override {
        std::lock_guard lock(record_->mutex);
        record_->sleeps.insert(record_->sleeps.end(), loop_.sleeps.begin(), loop_.sleeps.end());
    }
    ble::OperationLoop& loop() override { return loop_; }
    ble::Central& central() override { return central_; }
    VirtualLoop& virtual_loop() { return loop_; }

private:
    // The order of these members matters. The record is copied into the first before the
    // constructor moves its argument into the central, and the loop has to exist before the
    // central that refers to it and outlive it.
    std::shared_ptr<FakeRecord> record_;
    VirtualLoop loop_;
    FakeCentral central_;
};

class FakeSessionFactory final : public ble::SessionFactory {
public:
    // The parameter hides the member of the same name, so the move takes from the parameter. The
    // scenario is const from here on, and changing a test's original afterwards has no effect.
    explicit FakeSessionFactory(FakeScenario scenario)
        : scenario(std::make_shared<const FakeScenario>(std::move(scenario))), record(std::make_shared<FakeRecord>()) {}
    std::unique_ptr<ble::Session> open_session() override {
        {
            std::lock_guard lock(record->mutex);
            ++record->sessions;
        }
        return std::make_unique<FakeSession>(scenario, record);
    }

    std::shared_ptr<const FakeScenario> scenario;
    std::shared_ptr<FakeRecord> record;
};

}  // namespace zelmorant::testing

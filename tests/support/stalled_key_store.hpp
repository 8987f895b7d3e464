#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "credentials/key_store.hpp"

namespace zelmorant::testing {

// A key store whose every call blocks, like one waiting for an unlock
// prompt, until released; then it answers as the memory store. The stall
// never ends by itself within a test however slow the machine: the bound
// is only a guard for a test that ends without releasing it.
class StalledKeyStore final : public credentials::KeyStore {
public:
    ~StalledKeyStore() override { release(); }

    Status make_handle(std::string_view service, std::string_view account) override {
        stall();
        return memory_.make_handle(service, account);
    }
    Result<std::string> read(std::string_view service, std::string_view account) override {
        return memory_.read(service, account);
    }
    Status write(std::string_view service, std::string_view account, std::string_view value) override {
        return memory_.write(service, account, value);
    }
    Status remove(std::string_view service, std::string_view account) override {
        return memory_.remove(service, account);
    }

    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    int stalled() {
        std::lock_guard lock(mutex_);
        return stalled_;
    }
    credentials::MemoryKeyStore& memory() { return memory_; }

private:
    void stall() {
        std::unique_lock lock(mutex_);
        ++stalled_;
        cv_.wait_for(lock, std::chrono::minutes(10), [this] { return released_; });
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
    int stalled_ = 0;
    credentials::MemoryKeyStore memory_;
};

}  // namespace zelmorant::testing

#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "credentials/credentials.hpp"

namespace zelmorant::command_crypto::testing {

// A memory key store that counts its calls and can fail reads or writes or slow
// reads down (to let concurrent callers meet).
class ScriptedStore final : public credentials::KeyStore {
public:
    Status make_handle(std::string_view s, std::string_view a) override { return inner.make_handle(s, a); }
    Result<std::string> read(std::string_view s, std::string_view a) override {
        ++reads;
        if (read_delay.count() > 0) std::this_thread::sleep_for(read_delay);
        if (fail_reads) return fail(credentials::store_error("keyring locked"));
        return inner.read(s, a);
    }
    Status write(std::string_view s, std::string_view a, std::string_view v) override {
        ++writes;
        if (fail_writes) return fail(credentials::store_error("write refused"));
        return inner.write(s, a, v);
    }
    Status remove(std::string_view s, std::string_view a) override { return inner.remove(s, a); }

    credentials::MemoryKeyStore inner;
    std::atomic<int> reads{0};
    std::atomic<int> writes{0};
    std::atomic<bool> fail_reads{false};
    std::atomic<bool> fail_writes{false};
    std::chrono::milliseconds read_delay{0};
};

// Installs a fresh ScriptedStore as the process key store for a test.
inline std::shared_ptr<ScriptedStore> install_scripted_store() {
    auto store = std::make_shared<ScriptedStore>();
    credentials::install_store(store);
    credentials::reset_warning_time();
    return store;
}

}  // namespace zelmorant::command_crypto::testing

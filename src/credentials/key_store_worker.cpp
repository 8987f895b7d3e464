#include "credentials/key_store_worker.hpp"

#include <thread>

namespace zelmorant::credentials {
namespace {
thread_local bool t_on_worker = false;
}

KeyStoreWorker& KeyStoreWorker::instance() {
    // Never destroyed: a call stuck in the store may still run when the
    // process ends.
    static auto* worker = new KeyStoreWorker();
    return *worker;
}

KeyStoreWorker::KeyStoreWorker() {
    std::thread([this] { run(); }).detach();
}

KeyStoreWorker::Ticket KeyStoreWorker::submit(Clock::time_point deadline, Call call) {
    Ticket ticket = 0;
    {
        std::lock_guard lock(mutex_);
        ticket = next_++;
        queue_.emplace(ticket, Queued{deadline, std::move(call)});
    }
    cv_.notify_one();
    return ticket;
}

void KeyStoreWorker::withdraw(Ticket ticket) {
    Call gone;
    {
        std::lock_guard lock(mutex_);
        auto found = queue_.find(ticket);
        if (found == queue_.end()) return;  // running or done
        gone = std::move(found->second.call);
        queue_.erase(found);
    }
    // Its captures go outside the lock.
}

std::size_t KeyStoreWorker::queued() {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

bool KeyStoreWorker::on_worker() {
    return t_on_worker;
}

void KeyStoreWorker::run() {
    t_on_worker = true;
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return !queue_.empty(); });
        Queued next = std::move(queue_.begin()->second);
        queue_.erase(queue_.begin());
        lock.unlock();
        try {
            next.call(Clock::now() < next.deadline);
        } catch (...) {  // NOLINT(bugprone-empty-catch): a call reports its own failures; the worker must go on
        }
        next.call = nullptr;  // its captures go before the lock is taken again
        lock.lock();
    }
}

}  // namespace zelmorant::credentials

/*
 * Hands out page-backed working buffers and recycles them between uses. A lease takes a workspace
 * from a mutex-guarded pool or builds a new one, and its destructor puts it back or frees it.
 * Inside a workspace each slot owns one block, replaced only when a request doesn't fit or when
 * blocks are set to be exact. The lock covers the pool's list alone; workspaces are freed outside
 * it.
 */
#include "common/scratch.hpp"

#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace zelmorant::scratch {
namespace {

constexpr bool kExactBlocks = !kBlocksReused;

void unmap(void* data, std::size_t size) {
    if constexpr (kExactBlocks)
        ::operator delete(data);
    else
        ::munmap(data, size);
}

std::size_t whole_pages(std::size_t size) {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to a page multiple: with 4096-byte pages, 5000 gives 9095 / 4096 = 2 pages, so
    // 8192.
    return (size + page - 1) / page * page;
}

// The workspaces given back, with whether a lease took each since the last
// idle check.
struct Kept {
    std::unique_ptr<Workspace> workspace;
    bool used = false;
};

struct Pool {
    std::mutex mutex;
    std::vector<Kept> kept;
};

Pool& pool() {
    static Pool p;
    return p;
}

}  // namespace

Workspace::~Workspace() {
    clear();
}

void* Workspace::bytes(Slot slot, std::size_t size) {
    Block& b = blocks_[static_cast<std::size_t>(slot)];
    if (size <= b.size && b.data && !kExactBlocks) return b.data;
    if (b.data) unmap(b.data, b.size);
    // Emptied before allocating: if that throws, the destructor must not free the old block again.
    b = {};
    if constexpr (kExactBlocks) {
        b = {::operator new(size == 0 ? 1 : size), size};
        std::memset(b.data, 0, size);
        return b.data;
    }
    // A request for zero bytes still maps one page, because mmap refuses a zero length.
    const std::size_t pages = whole_pages(size == 0 ? 1 : size);
    void* p = ::mmap(nullptr, pages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Stores the rounded size, so later requests up to the page end fit and munmap gets the full
    // length.
    b = {p, pages};
    return p;
}

std::size_t Workspace::size() const {
    std::size_t total = 0;
    for (const auto& b : blocks_) total += b.size;
    return total;
}

void Workspace::clear() {
    for (auto& b : blocks_) {
        if (b.data) unmap(b.data, b.size);
        b = {};
    }
}

Lease::Lease() {
    {
        Pool& p = pool();
        std::lock_guard lock(p.mutex);
        if (!p.kept.empty()) {
            workspace_ = std::move(p.kept.back().workspace);
            p.kept.pop_back();
        }
    }
    if (!workspace_) workspace_ = std::make_unique<Workspace>();
}

Lease::~Lease() {
    if (workspace_->size() > kKeptBytes) {
        workspace_.reset();
        return;
    }
    Pool& p = pool();
    std::unique_lock lock(p.mutex);
    if (p.kept.size() >= kKeptWorkspaces) {
        lock.unlock();
        workspace_.reset();
        return;
    }
    // Marked as used, so the next release_idle only clears the mark and the one after that frees
    // it.
    p.kept.push_back({std::move(workspace_), true});
}

void release_idle() {
    std::vector<std::unique_ptr<Workspace>> idle;
    {
        Pool& p = pool();
        std::lock_guard lock(p.mutex);
        std::vector<Kept> still;
        for (auto& k : p.kept) {
            if (k.used)
                still.push_back({std::move(k.workspace), false});
            else
                idle.push_back(std::move(k.workspace));
        }
        p.kept = std::move(still);
    }
    // Unmapped outside the lock.
}

std::size_t kept_bytes() {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    std::size_t total = 0;
    for (const auto& k : p.kept) total += k.workspace->size();
    return total;
}

}  // namespace zelmorant::scratch

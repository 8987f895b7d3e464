/*
 * Builds one libcurl share through which several easy handles use the same TLS sessions and DNS
 * results. libcurl calls back into the lock functions here around each access, and they pick a
 * mutex by the kind of data, so DNS work does not hold up session work.
 */
#include "lib/curl/share.hpp"

#include <mutex>

#include <curl/curl.h>

#include "lib/curl/global.hpp"

namespace zelmorant::curl {

struct Share::State {
    CURLSH* handle = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
    // The cleanup may call the lock callbacks. The mutexes are still alive then, as members are
    // destroyed after this body.
    ~State() {
        if (handle) curl_share_cleanup(handle);
    }
};

namespace {

void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<std::mutex*>(user)[data].lock();
}
void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<std::mutex*>(user)[data].unlock();
}

}  // namespace

Share::Share(std::unique_ptr<State> state) : state_(std::move(state)) {}
Share::~Share() = default;

void* Share::handle() const {
    return state_->handle;
}

Result<std::shared_ptr<Share>> Share::create() {
    global_init();
    auto state = std::make_unique<State>();
    state->handle = curl_share_init();
    if (!state->handle) return fail("curl_share_init failed");
    CURLSHcode rc = curl_share_setopt(state->handle, CURLSHOPT_LOCKFUNC, &lock);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(state->handle, CURLSHOPT_UNLOCKFUNC, &unlock);
    // libcurl keeps this pointer to the mutex array, which stays valid because State lives on the
    // heap and does not move with its unique_ptr.
    if (rc == CURLSHE_OK) rc = curl_share_setopt(state->handle, CURLSHOPT_USERDATA, static_cast<void*>(state->locks));
    if (rc == CURLSHE_OK) rc = curl_share_setopt(state->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(state->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (rc != CURLSHE_OK) return fail(std::string("curl share option refused: ") + curl_share_strerror(rc));
    return std::shared_ptr<Share>(new Share(std::move(state)));
}

}  // namespace zelmorant::curl

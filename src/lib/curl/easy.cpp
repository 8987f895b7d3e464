#include "lib/curl/easy.hpp"

#include <chrono>
#include <mutex>
#include <string>

#include <curl/curl.h>

#include "lib/curl/global.hpp"
#include "lib/curl/share.hpp"

namespace zelmorant::curl {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Handle = std::unique_ptr<CURL, EasyDeleter>;

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

// The body read so far, bounded.
struct Body {
    std::string data;
    std::size_t limit = 0;
    bool too_large = false;
};

// Taking fewer bytes than offered makes libcurl end the transfer at once.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const size_t n = size * count;
    if (n > body->limit - body->data.size()) {
        body->too_large = true;
        return 0;
    }
    body->data.append(data, n);
    return n;
}

Status append(Slist& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return fail("out of memory building request headers");
    list.release();  // NOLINT(bugprone-unused-return-value): next owns the old nodes now
    list.reset(next);
    return {};
}

}  // namespace

bool TransferError::timed_out() const {
    return code == CURLE_OPERATION_TIMEDOUT;
}
bool TransferError::peer_verification_failed() const {
    return code == CURLE_PEER_FAILED_VERIFICATION;
}
bool TransferError::body_too_large() const {
    return code == CURLE_FILESIZE_EXCEEDED;
}

Status check_header(std::string_view name, std::string_view value) {
    if (name.empty()) return fail("invalid header name");
    for (char c : name)
        if (!is_tchar(c)) return fail("invalid header name");
    for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) return fail("invalid value for header `" + std::string(name) + "`");
    }
    return {};
}

std::string escape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
            b == '_' || b == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0f]);
        }
    }
    return out;
}

namespace {

// Requests libcurl started in the current perform(), and whether it may send
// the request again after a reused connection broke.
struct Sends {
    int count = 0;
    bool resend_allowed = false;
};

// Runs right before libcurl sends a request on a connection.
int before_send(void* user, char*, char*, int, int) {
    auto* sends = static_cast<Sends*>(user);
    if (++sends->count > 1 && !sends->resend_allowed) return CURL_PREREQFUNC_ABORT;
    return CURL_PREREQFUNC_OK;
}

// Runs for every TLS connection the handle opens, to the peer or a proxy.
CURLcode install_roots(CURL*, void* ssl_ctx, void* user) {
    return static_cast<const openssl::CertificateStore*>(user)->install(ssl_ctx) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

}  // namespace

struct Easy::State {
    // Declared first: both outlive the handle that uses them.
    std::shared_ptr<Share> share;
    std::shared_ptr<const openssl::CertificateStore> roots;
    Handle handle;
    std::mutex mutex;
    char errors[CURL_ERROR_SIZE] = {};
    Body body;
    Sends sends;
    std::chrono::steady_clock::duration post_reuse_idle{};
    // When the last transfer ended; its connection has been idle since.
    std::chrono::steady_clock::time_point last_used{};
};

Easy::Easy(std::unique_ptr<State> state) : state_(std::move(state)) {}
Easy::Easy(Easy&&) noexcept = default;
Easy& Easy::operator=(Easy&&) noexcept = default;
Easy::~Easy() = default;

Result<Easy> Easy::create(const Settings& settings, std::shared_ptr<Share> share) {
    global_init();
    if (!settings.trusted_roots) return fail("no trusted roots");
    auto state = std::make_unique<State>();
    state->handle.reset(curl_easy_init());
    if (!state->handle) return fail("curl_easy_init failed");
    CURL* h = state->handle.get();
    state->roots = settings.trusted_roots;
    state->share = std::move(share);
    state->post_reuse_idle = settings.post_reuse_idle;
    state->body.limit = settings.max_body;

    CURLcode rc = CURLE_OK;
    auto set = [&](auto option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Only the given roots: no built-in bundle file or directory; the
    // parsed store replaces the empty one of every new TLS connection.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &install_roots);
    set(CURLOPT_SSL_CTX_DATA, const_cast<void*>(static_cast<const void*>(state->roots.get())));
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
    // One connection per handle: the one a POST replaces is closed.
    set(CURLOPT_MAXCONNECTS, 1L);
    // A declared length past the limit fails before the body is read.
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.max_body));
    set(CURLOPT_ERRORBUFFER, state->errors);
    set(CURLOPT_WRITEFUNCTION, &collect_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&state->body));
    set(CURLOPT_PREREQFUNCTION, &before_send);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&state->sends));
    if (state->share) set(CURLOPT_SHARE, static_cast<CURLSH*>(state->share->handle()));
    if (rc != CURLE_OK) return fail(std::string("curl option refused: ") + curl_easy_strerror(rc));
    return Easy(std::move(state));
}

Result<Response> Easy::perform(const Request& request) {
    std::lock_guard lock(state_->mutex);
    CURL* h = state_->handle.get();

    Slist headers;
    for (const auto& [name, value] : request.headers) {
        if (auto ok = check_header(name, value); !ok) return fail(ok.error());
        // "name;" is libcurl's form of a header with an empty value.
        std::string line = name + (value.empty() ? ";" : ": ");
        line += value;
        if (auto ok = append(headers, line); !ok) return fail(ok.error());
    }
    const std::string content_type = request.json_body ? "Content-Type: application/json" : "Content-Type:";
    for (const std::string& line : {content_type, std::string("Expect:")})
        if (auto ok = append(headers, line); !ok) return fail(ok.error());

    state_->body.data.clear();
    state_->body.too_large = false;
    state_->errors[0] = '\0';
    state_->sends = {0, request.method == Method::Get};
    const bool fresh = request.method == Method::Post &&
                       std::chrono::steady_clock::now() - state_->last_used > state_->post_reuse_idle;
    CURLcode rc = curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (rc == CURLE_OK) {
        if (request.method == Method::Get) {
            rc = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else {
            static const char kNoBody[] = "";
            const char* data = request.json_body ? request.json_body->data() : kNoBody;
            const auto size = static_cast<curl_off_t>(request.json_body ? request.json_body->size() : 0);
            rc = curl_easy_setopt(h, CURLOPT_POST, 1L);
            if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
            if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
        }
    }
    if (rc == CURLE_OK) {
        rc = curl_easy_perform(h);
        state_->last_used = std::chrono::steady_clock::now();
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    if (rc == CURLE_ABORTED_BY_CALLBACK && state_->sends.count > 1) {
        // The reused connection broke after the request went out; the peer
        // may have acted on it, so it is not sent again.
        rc = CURLE_GOT_NOTHING;
        state_->errors[0] = '\0';
    }
    if (rc != CURLE_OK) {
        std::string detail = state_->errors[0] ? state_->errors : curl_easy_strerror(rc);
        if (rc == CURLE_FILESIZE_EXCEEDED || (rc == CURLE_WRITE_ERROR && state_->body.too_large)) {
            // Declared too long, or grew too long: nothing more is read.
            rc = CURLE_FILESIZE_EXCEEDED;
            detail = "response body larger than " + std::to_string(state_->body.limit) + " bytes";
        }
        state_->body.data = std::string();  // frees a partial body with its memory
        return fail(Error::with_payload("error sending request: " + detail, TransferError{static_cast<int>(rc)}));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    Response response{status, std::move(state_->body.data)};
    state_->body.data.clear();
    return response;
}

}  // namespace zelmorant::curl

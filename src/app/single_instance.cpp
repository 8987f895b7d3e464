/*
 * Lets one process per directory hold a file lock and serve a Unix socket, while a later launch
 * passes its arguments over that socket. acquire checks the directory and tries the lock: the
 * winner binds the socket and runs accept_loop on its own thread, the loser runs hand_over on a
 * temporary io_context. A message is JSON ended by shutting down the sending side, and the reply
 * is kAck. The lock alone decides who is the station, so the socket file is removed or bound only
 * while the lock is held.
 */
#include "app/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/close_on_exec.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "config/config.hpp"
#include "lib/posix/unique_fd.hpp"

namespace zelmorant::app {
namespace {

using Socket = asio::local::stream_protocol::socket;
using Endpoint = asio::local::stream_protocol::endpoint;

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
// Bounds requests and replies alike, since both sides read through read_all.
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr std::string_view kAck = "ok";
constexpr auto kRetryPause = std::chrono::milliseconds(20);
// Completions as (error, values...) instead of exceptions.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Reads errno when called, so it has to follow the failed call with no other system call between.
std::string errno_text(const std::string& what) {
    return what + ": " + describe_errno(errno);
}

// The peer's process credentials (SO_PEERCRED) as an Asio socket option.
struct PeerCredentials {
    ucred value{};
    template <class P>
    int level(const P&) const {
        return SOL_SOCKET;
    }
    template <class P>
    int name(const P&) const {
        return SO_PEERCRED;
    }
    template <class P>
    void* data(const P&) {
        return &value;
    }
    template <class P>
    const void* data(const P&) const {
        return &value;
    }
    template <class P>
    std::size_t size(const P&) const {
        return sizeof(value);
    }
    template <class P>
    void resize(const P&, std::size_t s) {
        // Asio passes the length the kernel reported. Another length means the structure was not
        // filled as expected, so its uid must not be used.
        if (s != sizeof(value)) throw std::length_error("peer credentials");
    }
};

// The kernel supplies the credentials, not the peer's message. A failed query counts as another
// user.
bool same_user(Socket& socket) {
    PeerCredentials credentials;
    std::error_code ec;
    socket.get_option(credentials, ec);
    return !ec && credentials.value.uid == ::geteuid();
}

// Creates the directory 0700 when missing and refuses one that another user
// owns, that others may enter, or that is a link.
Status ensure_private_directory(const std::filesystem::path& dir) {
    // An existing directory is no error here; the checks below decide whether it will do.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text("create " + dir.string()));
    struct stat info {};
    // lstat looks at a link itself rather than its target, so a link to a private directory still
    // fails S_ISDIR.
    if (::lstat(dir.c_str(), &info) != 0) return fail(errno_text("inspect " + dir.string()));
    // The mask 077 covers all group and other bits: mode 0700 gives 0 and passes, 0750 gives 050
    // and is refused.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return fail("instance directory is not private: " + dir.string());
    return {};
}

std::string encode(const LaunchMessage& launch) {
    json::Json args = json::Json::array();
    for (const auto& arg : launch.args) args.push_back(arg);
    return json::dump(json::Json{{"args", std::move(args)}, {"cwd", launch.cwd}});
}

// All or nothing: one argument that is not a string rejects the whole message, so the handler
// never sees a shortened list. Extra keys are ignored.
std::optional<LaunchMessage> decode(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto args = parsed->find("args");
    auto cwd = parsed->find("cwd");
    if (args == parsed->end() || !args->is_array() || cwd == parsed->end() || !cwd->is_string()) return std::nullopt;
    LaunchMessage launch;
    for (const auto& arg : *args) {
        if (!arg.is_string()) return std::nullopt;
        launch.args.push_back(arg.get<std::string>());
    }
    launch.cwd = cwd->get<std::string>();
    return launch;
}

// Reads until the peer's end of data, at most kMaxMessage bytes.
runtime::Task<std::optional<std::string>> read_all(Socket& socket) {
    std::string data;
    std::array<char, 4096> chunk{};
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
        data.append(chunk.data(), n);
        // Checked after the append, so the buffer can pass the limit by at most one chunk before
        // the message is dropped. Exactly 1048576 bytes are still accepted.
        if (data.size() > kMaxMessage) co_return std::nullopt;
        // End of data is the one successful way out. A sender that keeps its sending side open
        // leaves the reader waiting until something else closes the socket.
        if (ec == asio::error::eof) co_return data;
        if (ec) co_return std::nullopt;
    }
}

// How a hand-over ended: given to the running station, or the lock came
// free meanwhile (that station ended) and this launch holds it now.
enum class HandOver { Handed, LockTaken };

// The later launch's side: connect (the first may not listen yet), check
// that the peer is this user, send, and wait for the acknowledgement. While
// the connection is refused, the lock is tried again: the station that held
// it may have ended.
runtime::Task<Result<HandOver>> hand_over(std::string path, std::string message,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::function<bool()> take_lock) {
    auto ex = co_await asio::this_coro::executor;
    Socket socket(ex);
    for (;;) {
        // Each attempt starts from a new socket, because one whose connect failed is not reused;
        // async_connect opens it.
        socket = Socket(ex);
        auto [ec] = co_await socket.async_connect(Endpoint(path), kTuple);
        if (!ec) break;
        // Any connect error leads here, including a socket file that does not exist yet because
        // the first launch holds the lock but has not bound it.
        if (take_lock()) co_return HandOver::LockTaken;
        // Gives up when the pause would reach the deadline: with 5000 ms allowed and a 20 ms
        // pause, a connect that fails at 4980 ms or later is the last one.
        if (std::chrono::steady_clock::now() + kRetryPause >= deadline)
            co_return fail("the running station does not accept launches: " + ec.message());
        asio::steady_timer pause(ex, kRetryPause);
        co_await pause.async_wait(asio::use_awaitable);
    }
    // Checked before the write, so the arguments and working directory do not reach another user's
    // process.
    if (!same_user(socket)) co_return fail("the running station belongs to another user");
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(message), kTuple);
    if (write_ec) co_return fail("hand-over failed: " + write_ec.message());
    std::error_code ec;
    // Ends the message: the station's read_all returns only at end of data. The receiving
    // direction stays open for the acknowledgement.
    socket.shutdown(Socket::shutdown_send, ec);
    auto reading = read_all(socket);
    auto reply = co_await std::move(reading);
    // A station that rejects the launch closes without writing, which arrives here as an empty
    // reply or a read error.
    if (!reply || *reply != kAck) co_return fail("the running station did not take the launch");
    co_return HandOver::Handed;
}

// Takes the lock without waiting: true when this launch holds it now.
bool try_lock(int fd) {
    // On failure errno tells a lock held elsewhere (EWOULDBLOCK) from a real error, and acquire
    // reads it right after the call.
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

// Member order matters: acceptor is built on io, so io is declared before it and destroyed after
// it. The address must stay fixed, since the thread and the coroutines keep raw pointers to this
// object and its io.
struct SingleInstance::Impl {
    Impl(std::filesystem::path socket_path, posix::UniqueFd lock, Handler handler, Options options)
        : socket_path(std::move(socket_path)),
          lock(std::move(lock)),
          handler(std::move(handler)),
          options(options),
          acceptor(io) {}

    // One later launch: only this user's, with a bounded message and time.
    static runtime::Task<void> serve(Impl* self, Socket accepted) {
        // Each connection has its own coroutine, so a slow sender does not hold up the others. The
        // raw self stays valid because the thread is joined before Impl is destroyed.
        if (!same_user(accepted)) co_return;
        auto socket = std::make_shared<Socket>(std::move(accepted));
        asio::steady_timer limit(socket->get_executor(), self->options.receive_limit);
        // The timer's completion can run after this coroutine has ended, so it holds the socket
        // weakly. A cancelled timer completes with an error and closes nothing; an expired one
        // closes the socket, which makes the pending read fail and read_all give nullopt.
        limit.async_wait([weak = std::weak_ptr<Socket>(socket)](const std::error_code& ec) {
            std::error_code ignored;
            if (auto s = weak.lock(); s && !ec) s->close(ignored);
        });
        auto reading = read_all(*socket);
        auto data = co_await std::move(reading);
        // The limit covers receiving alone, not the handler or the acknowledgement.
        limit.cancel();
        if (!data) co_return;
        auto launch = decode(*data);
        if (!launch) co_return;
        try {
            // Runs on the io thread, so no other launch is accepted or read until it returns. The
            // sender's hand_over_limit keeps running too, so a handler should pass the work on
            // quickly.
            self->handler(std::move(*launch));
        } catch (...) {
            // The launch is still acknowledged: the later launch ends either way.
            log::error("zelmorant_station_lib::app", "second launch handler failed",
                       {{"error", describe_exception(std::current_exception())}});
        }
        co_await asio::async_write(*socket, asio::buffer(kAck), kTuple);
    }

    static runtime::Task<void> accept_loop(Impl* self) {
        for (;;) {
            auto [ec, socket] = co_await self->acceptor.async_accept(kTuple);
            // Closing the acceptor is how the loop is told to end; other accept errors are
            // retried.
            if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
            if (ec) {
                // Out of descriptors or the like: wait instead of spinning.
                asio::steady_timer pause(self->io, std::chrono::milliseconds(100));
                co_await pause.async_wait(kTuple);
                continue;
            }
            // Keeps programs the station starts from inheriting the connection and holding it open
            // after serve is done.
            set_close_on_exec(socket.native_handle());
            asio::co_spawn(self->io, serve(self, std::move(socket)), asio::detached);
        }
    }

    std::filesystem::path socket_path;
    posix::UniqueFd lock;  // closing it releases the lock
    Handler handler;
    Options options;
    asio::io_context io;
    asio::local::stream_protocol::acceptor acceptor;
    std::thread thread;
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Must not run on the listener's thread, for example from the handler, because it joins that
// thread.
SingleInstance::~SingleInstance() {
    // The close is posted so that the acceptor is touched on the io thread alone. stop also ends
    // run while a serve coroutine is unfinished; that launch gets no acknowledgement.
    asio::post(impl_->io, [impl = impl_.get()] {
        std::error_code ec;
        impl->acceptor.close(ec);
        impl->io.stop();
    });
    if (impl_->thread.joinable()) impl_->thread.join();
    // The socket goes before the lock, so a new first launch keeps its own.
    std::error_code ec;
    std::filesystem::remove(impl_->socket_path, ec);
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& dir,
                                                                const LaunchMessage& launch, Handler handler) {
    return acquire(dir, launch, std::move(handler), Options{});
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& dir,
                                                                const LaunchMessage& launch, Handler handler,
                                                                Options options) {
    if (auto ok = ensure_private_directory(dir); !ok) return fail(std::move(ok.error()));
    const std::filesystem::path socket_path = dir / kSocketName;
    // The path needs a terminating null inside sun_path. On Linux that field has 108 bytes, so 107
    // is the longest path that passes.
    if (socket_path.native().size() >= sizeof(sockaddr_un::sun_path))
        return fail("instance socket path too long: " + socket_path.string());

    const auto lock_path = dir / kLockName;
    // O_CLOEXEC matters for the lock itself: a child that inherited the descriptor would keep it
    // locked after the station ended. O_NOFOLLOW refuses a link in place of the file. The file is
    // left behind at exit, so that all launches lock the same one.
    posix::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) return fail(errno_text("open " + lock_path.string()));
    if (!try_lock(lock.get())) {
        if (errno != EWOULDBLOCK) return fail(errno_text("lock " + lock_path.string()));
        // Another launch is the station: hand this one over.
        asio::io_context io;
        std::optional<Result<HandOver>> outcome;
        const auto deadline = std::chrono::steady_clock::now() + options.hand_over_limit;
        // The coroutine borrows the descriptor while this function keeps owning it. If the lock
        // comes free, it is therefore already held through `lock` when the code below goes on as
        // the first launch.
        asio::co_spawn(
            io, hand_over(socket_path.string(), encode(launch), deadline, [fd = lock.get()] { return try_lock(fd); }),
            [&outcome](const std::exception_ptr& e, Result<HandOver> handed) {
                outcome = e ? Result<HandOver>(fail("hand-over failed")) : std::move(handed);
            });
        // The extra 100 ms lets hand_over report its own deadline error first. By default the
        // caller is blocked for at most about 5100 ms, and run_for returns early once the
        // hand-over is done.
        io.run_for(options.hand_over_limit + std::chrono::milliseconds(100));
        // Empty when the connection succeeded but no answer came, since hand_over looks at the
        // deadline only between connect attempts.
        if (!outcome) return fail("the running station did not answer in time");
        if (!*outcome) return fail(std::move(outcome->error()));
        if (**outcome == HandOver::Handed) return std::unique_ptr<SingleInstance>();
        // The station ended meanwhile: this launch is the station now.
    }

    // The first launch: a socket left by an earlier one that ended goes.
    std::error_code ec;
    // Allowed because the lock is held, so no running station owns this file. bind fails on an
    // existing path, so a removal that did not work shows up there.
    std::filesystem::remove(socket_path, ec);
    // Impl owns the lock from here, so an error return below releases it.
    auto impl = std::make_unique<Impl>(socket_path, std::move(lock), std::move(handler), options);
    impl->acceptor.open(asio::local::stream_protocol(), ec);
    if (!ec && !set_close_on_exec(impl->acceptor.native_handle())) ec = std::error_code(errno, std::system_category());
    if (!ec) impl->acceptor.bind(Endpoint(socket_path.string()), ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen on " + socket_path.string() + ": " + ec.message());
    // Spawned before the thread starts: io.run() returns at once when it has no work.
    asio::co_spawn(impl->io, Impl::accept_loop(impl.get()), asio::detached);
    impl->thread = std::thread([io = &impl->io] { io->run(); });
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
}

std::filesystem::path default_instance_directory() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the station never changes its environment
    if (const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR"); runtime_dir && *runtime_dir == '/')
        return std::filesystem::path(runtime_dir) / config::kBundleId;
    // The user id keeps users apart in the shared temp directory. Someone else could still have
    // created that name first, which ensure_private_directory refuses.
    return std::filesystem::temp_directory_path() /
           (std::string(config::kBundleId) + "-" + std::to_string(::geteuid()));
}

std::optional<LaunchMessage> read_launch_message(std::string_view text) {
    return decode(text);
}

}  // namespace zelmorant::app

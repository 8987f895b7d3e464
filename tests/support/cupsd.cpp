/*
 * Runs cupsd as a child process over a throwaway directory tree, so that a test can print and read
 * back the bytes that reached the printer. The constructor lays out the tree, writes a shell
 * backend and two configuration files, then forks and polls the socket until it accepts a
 * connection. From then on results come back through the file system: the backend leaves one file
 * per job, and wait_for_jobs polls for them through finished_jobs. The start time-out and the
 * destructor share stop(), and a positive pid_ means a child still has to be reaped.
 */
#include "support/cupsd.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace zelmorant::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kCupsd = "/usr/sbin/cupsd";
constexpr const char* kCupsLib = "/usr/lib/cups";

// The mode is set after the temporary stream has closed, so the umask has no say in the result.
void write_file(const fs::path& path, const std::string& text, fs::perms mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, mode);
}

// Connecting proves more than the socket file's existence, since the file appears at bind, before
// the server listens. Any failure counts as not ready yet.
bool can_connect(const std::string& socket_path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::optional<std::string> Cupsd::unavailable_reason() {
    if (::geteuid() != 0) return "a private cupsd needs root (its usb backend must be root-owned)";
    if (::access(kCupsd, X_OK) != 0) return "cupsd is not installed (package cups)";
    return std::nullopt;
}

// A throw from here skips the destructor, so each failure path after the fork must reap the child
// itself.
Cupsd::Cupsd() {
    const fs::path root = dir_.path();
    for (const char* sub : {"bin", "bin/backend", "cache", "state", "spool", "tmp", "log", "jobs"})
        fs::create_directories(root / sub);

    // ServerBin: the system's programs, with a backend directory of our own.
    for (const auto& entry : fs::directory_iterator(kCupsLib))
        if (entry.path().filename() != "backend")
            fs::create_symlink(entry.path(), root / "bin" / entry.path().filename());

    // Lists one device; for a job, keeps the job file (argv[6]) under its id.
    const std::string jobs = (root / "jobs").string();
    // Job 7 is copied to .part-7 and then renamed to job-7 in the same directory, so finished_jobs
    // cannot pick up a half-written file. With no group or other permissions on the script, cupsd
    // runs it as root.
    write_file(root / "bin/backend/usb",
               "#!/bin/sh\n"
               "if [ \"$#\" -eq 0 ]; then\n"
               "  echo 'direct " +
                   std::string(kDeviceUri) +
                   " \"Fake Printer\" \"Fake Printer\" \"\"'\n"
                   "  exit 0\n"
                   "fi\n"
                   "cp \"$6\" '" +
                   jobs + "/.part-'\"$1\" && mv '" + jobs + "/.part-'\"$1\" '" + jobs + "/job-'\"$1\"\n",
               fs::perms::owner_all);

    write_file(root / "cups-files.conf",
               "ServerRoot " + root.string() +
                   "\n"
                   "ServerBin " +
                   (root / "bin").string() +
                   "\n"
                   "CacheDir " +
                   (root / "cache").string() +
                   "\n"
                   "StateDir " +
                   (root / "state").string() +
                   "\n"
                   "RequestRoot " +
                   (root / "spool").string() +
                   "\n"
                   "TempDir " +
                   (root / "tmp").string() +
                   "\n"
                   "AccessLog " +
                   (root / "log/access_log").string() +
                   "\n"
                   "ErrorLog " +
                   (root / "log/error_log").string() +
                   "\n"
                   "PageLog " +
                   (root / "log/page_log").string() +
                   "\n"
                   "User lp\nGroup lp\nSystemGroup root lpadmin\n",
               fs::perms::owner_read | fs::perms::owner_write);
    // A <Location> is needed for local (peer credential) authentication;
    // administrative operations need a member of the system group.
    write_file(root / "cupsd.conf",
               "Listen " + server() +
                   "\n"
                   "Browsing No\nWebInterface No\nLogLevel warn\n"
                   "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                   "<Policy default>\n"
                   "  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer CUPS-Get-Devices CUPS-Add-Modify-Class "
                   "CUPS-Delete-Class Pause-Printer Resume-Printer>\n"
                   "    AuthType Default\n    Require user @SYSTEM\n    Order deny,allow\n  </Limit>\n"
                   "  <Limit All>\n    Order deny,allow\n  </Limit>\n"
                   "</Policy>\n",
               fs::perms::owner_read | fs::perms::owner_write);

    // Named strings, because argv holds pointers into them until execv.
    const std::string conf = (root / "cupsd.conf").string();
    const std::string files = (root / "cups-files.conf").string();
    // -f keeps cupsd in the foreground, so pid_ stays the server's own process for waitpid and
    // kill.
    const char* argv[] = {kCupsd, "-f", "-c", conf.c_str(), "-s", files.c_str(), nullptr};
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cupsd: fork failed");
    if (pid_ == 0) {
        // Dies with the test process, whatever ends it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent pid reveals that.
        if (::getppid() != parent) ::_exit(127);
        ::execv(kCupsd, const_cast<char* const*>(argv));
        ::_exit(127);
    }

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!can_connect(server())) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has already reaped the child, so its pid must not be signalled or waited for
            // again.
            pid_ = -1;
            throw std::runtime_error("cupsd exited at start: " + error_log());
        }
        if (std::chrono::steady_clock::now() > deadline) {
            stop();
            throw std::runtime_error("cupsd did not open its socket: " + error_log());
        }
        std::this_thread::sleep_for(10ms);
    }
}

Cupsd::~Cupsd() {
    stop();
}

// Does nothing without a child, so a repeated call is harmless. SIGTERM gets ten seconds before
// SIGKILL.
void Cupsd::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int status = 0;
    // Zero means still running; the child's pid or an error ends the loop.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
}

std::string Cupsd::server() const {
    return (dir_.path() / "cups.sock").string();
}

std::string Cupsd::error_log() const {
    return read_file(dir_.path() / "log/error_log");
}

std::vector<std::string> Cupsd::finished_jobs() const {
    std::vector<std::pair<long, fs::path>> files;
    for (const auto& entry : fs::directory_iterator(dir_.path() / "jobs")) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("job-")) files.emplace_back(std::stol(name.substr(4)), entry.path());
    }
    // Sorts by numeric id, so job-10 follows job-9, which sorting by name would reverse.
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& [id, path] : files) out.push_back(read_file(path));
    return out;
}

// The count covers all jobs since the server started: after two jobs, waiting for one more means
// asking for 3. The directory is checked before the deadline, so even a zero limit gets one look.
std::vector<std::string> Cupsd::wait_for_jobs(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto jobs = finished_jobs();
        if (jobs.size() >= count) return jobs;
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("cupsd: jobs did not reach the backend: " + error_log());
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace zelmorant::testing

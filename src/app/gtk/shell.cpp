/*
 * Starts the station and wires its parts together on the GTK main thread. run builds the context,
 * claims the single instance, creates the window, lets setup_station bring up the database, log,
 * tray and tasks, and then enters the event loop. One Shell, never freed, is shared by the
 * callbacks, which is why they can capture a bare pointer or reference to it. Its state member
 * stays null until setup_station fills it, so launches that arrive earlier are queued. An error
 * from setup_station ends the process.
 */
#include "app/gtk/shell.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "app/deep_link.hpp"
#include "app/gtk/main_thread.hpp"
#include "app/gtk/platform_services.hpp"
#include "app/identity.hpp"
#include "app/page_commands.hpp"
#include "app/private_files.hpp"
#include "app/settings_keys.hpp"
#include "app/sync_loop.hpp"
#include "common/allocator.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/pace.hpp"
#include "common/runtime.hpp"
#include "db/database.hpp"
#include "physical/presence_task.hpp"

namespace zelmorant::app {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kConfigStackSize = std::size_t{8} * 1024 * 1024;

// The async runtime, created by the first spawn and never stopped.
runtime::Runtime& shell_runtime() {
    // Held by a pointer that is never deleted, so no static destructor tears the runtime down at
    // exit while tasks still use it.
    static auto* rt = new runtime::Runtime();
    return *rt;
}

class RuntimeSpawner final : public TaskSpawner {
public:
    void spawn(std::string name, runtime::Task<void> task) override {
        runtime::spawn_task(shell_runtime().executor(), std::move(name), std::move(task));
    }
};

// _Exit skips atexit handlers and static destructors, so running threads don't lose objects under
// them; the streams therefore have to be flushed by hand first.
[[noreturn]] void die(const std::string& message, int status = 1) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(nullptr);
    std::_Exit(status);
}

// Carries the outcome back from the builder thread: either context is set, or error tells why it
// is not.
struct ContextJob {
    std::shared_ptr<const ShellContext> context;
    std::string error;
};

// An exception leaving a thread's start routine would terminate the process, so it is turned into
// text for the waiting thread to report.
void* build_context(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = std::make_shared<const ShellContext>(run_inner(embedded_assets()));
    } catch (const std::exception& e) {
        job->error = e.what();
    } catch (...) {
        job->error = "unknown error";
    }
    return nullptr;
}

// The configuration is built on a thread of its own with an 8 MiB stack;
// the main thread waits for it.
std::shared_ptr<const ShellContext> build_context_on_large_stack() {
    // Lives on this stack while the other thread writes to it. The join keeps it alive long enough
    // and makes those writes visible before job.context is read.
    ContextJob job;
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kConfigStackSize) != 0 ||
        pthread_create(&thread, &attr, &build_context, &job) != 0)
        die("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attr);
    pthread_setname_np(thread, "app-context");
    pthread_join(thread, nullptr);
    if (!job.context) die("failed to create the generated application context: " + job.error, 101);
    return job.context;
}

// A working directory that cannot be read gives an empty string instead of an exception, so the
// launch goes on without it.
std::string current_directory() {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    return ec ? std::string() : cwd.string();
}

// This launch's own command links: what the desktop hands a first launch
// that it starts for a link.
std::vector<std::string> opened_urls_of(const std::vector<std::string>& args) {
    std::vector<std::string> urls;
    for (const auto& arg : args)
        if (deep_link_command(arg)) urls.push_back(arg);
    return urls;
}

// Both errors carry LogWriterFailure, which run looks for to print the message without its "Failed
// to setup app: " prefix. The sink is checked before it is installed, so one that fails the check
// never becomes the process-wide writer.
Status install_log_writer(const fs::path& logs) {
    if (log::installed())
        return tl::unexpected(
            Error::with_payload("a process-wide log writer is already installed", LogWriterFailure{}));
    auto sink = std::make_shared<log::DailyFileSink>(logs);
    if (auto checked = sink->check(); !checked)
        return tl::unexpected(
            Error::with_payload("unable to open the log file: " + checked.error().message(), LogWriterFailure{}));
    log::install(std::move(sink));
    return {};
}

}  // namespace

// main_window is not set here: run adds it once the window exists, and a copy of the services
// taken before that would lack it.
ShellServices station_services() {
    ShellServices services;
    services.spawner = std::make_shared<RuntimeSpawner>();
    services.url_opener = std::make_shared<XdgUrlOpener>();
    services.start_at_login = std::make_shared<XdgAutostart>(current_executable());
    services.data_directory = std::make_shared<XdgDataDirectory>();
    return services;
}

void run_physical_probe(const ShellServices& services, StationState& state) {
    physical::PresenceSeams seams;
    // At speed 1 the seams keep their defaults. At another speed the clock reports paced time, so
    // a deadline computed from it has to be turned back into a real instant before sleeping.
    if (pace::speed() != 1) {
        seams.now = pace::now;
        seams.sleep_until = [](time::Instant deadline) { return physical::sleep_until(pace::real_instant(deadline)); };
    }
    services.spawner->spawn("physical_probe", physical::presence_task(state.db, state.physical, std::move(seams)));
}

// The order of the steps matters: directories before the files in them, the owed clean-up before
// the log writer, and the state before the tray, whose handler dereferences it. A failing step
// returns at once and does not undo the earlier ones.
Status setup_station(Shell& shell) {
    // 1-3: the data directory and its "logs" directory.
    if (!shell.services.data_directory) return fail("no application data directory service");
    auto data_dir = shell.services.data_directory->path();
    if (!data_dir) return tl::unexpected(data_dir.error());
    if (auto made = create_private_directories(*data_dir); !made) return made;
    const fs::path logs = *data_dir / "logs";
    if (auto made = create_private_directories(logs); !made) return made;
    // Modes an earlier copy or restore left are set right at every start.
    const fs::path database_path = *data_dir / "station.sqlite";
    // Gives path and reason pairs for what it did not touch. No log writer exists yet, so they are
    // kept and logged after step 6.
    auto left_alone = make_station_files_private({*data_dir, logs, database_path});
    if (!left_alone) return tl::unexpected(left_alone.error());

    // 4: the database.
    auto database = db::Database::open(database_path);
    if (!database) return tl::unexpected(database.error());

    // 5: log files owed by an identity reset, before anything is logged.
    auto owed = database->setting(kLogsCleanupPendingSetting);
    if (!owed) return tl::unexpected(owed.error());
    // The mark is deleted only when the clean-up reports success; otherwise it stays and the next
    // start tries again.
    if (owed->has_value() && cleanup_log_files(logs)) {
        if (auto cleared = database->delete_setting(kLogsCleanupPendingSetting); !cleared) return cleared;
    }

    // 6: the log writer.
    if (auto installed = install_log_writer(logs); !installed) return installed;
    for (const auto& [path, reason] : *left_alone) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec))) continue;  // removed by the clean-up
        log::warn(kLogTarget, "station log file left alone", {{"path", path.string()}, {"reason", reason}});
    }

    // 7: the shared state.
    shell.state = std::make_unique<StationState>(std::move(*database));
    StationState& state = *shell.state;

    // 8: the tray, from the settings as they are now.
    const TraySettings settings = read_tray_settings(state);
    std::optional<fs::path> icon;
    if (shell.context->default_window_icon) {
        // An icon that cannot be written is tolerated, and the tray is built without an image. A
        // tray that cannot be built does end the setup.
        auto written = write_tray_icon(*shell.context->default_window_icon, tray_icon_directory());
        if (written) icon = *written;
    }
    auto tray = Tray::build(tray_menu_items(settings), icon, [&shell](const std::string& id) {
        handle_tray_menu(shell.services, *shell.state, id, shell.tray_actions);
    });
    if (!tray) return tl::unexpected(tray.error());
    shell.tray = std::move(*tray);

    // 9: launches handed over meanwhile and this launch's own links are
    // delivered once the loop runs.
    defer_to_main_loop([&shell] {
        // Taken out first, so the list is already empty while the handlers run; clear gives the
        // moved-from vector a known state.
        auto launches = std::move(shell.pending_launches);
        shell.pending_launches.clear();
        for (auto& launch : launches) handle_launch(shell, std::move(launch));
        // The links go out together as the text of one JSON array: two links give an array of two
        // strings.
        if (!shell.opened_urls.empty()) {
            json::Json urls = shell.opened_urls;
            shell.opened_urls.clear();
            handle_opened_urls(shell.services, *shell.state, json::dump(urls));
        }
    });

    // 10: a linked station starts hidden, without a taskbar entry; closing
    // the window only hides it.
    if (settings.company_name) hide_after_link(shell.services);
    if (shell.window) shell.window->hide_on_close();

    // 11: the background tasks.
    SyncSeams sync;
    // Both seams are replaced together: the clock reports paced time, so the sleep must convert
    // its paced duration to a real one. Changing only one would make measured and waited time
    // disagree.
    if (pace::speed() != 1) {
        sync.sleep = [](std::chrono::steady_clock::duration d) { return runtime::sleep_for(pace::real(d)); };
        sync.monotonic_now = pace::now;
    }
    run_sync(shell.services, state, std::move(sync));
    run_physical_probe(shell.services, state);
    return {};
}

// The state is passed as a pointer because it is null until setup_station has registered it, while
// the window that makes these calls is created earlier.
void handle_page_call(Shell& shell, std::string_view name, const PageCallOrigin& origin,
                      const std::shared_ptr<PageResolver>& resolver) {
    AppRouter route = [&shell](std::string_view command, std::shared_ptr<PageResolver> r) {
        return route_command(command, shell.services, shell.state.get(), std::move(r));
    };
    dispatch_page_call(*shell.context, name, origin, route, resolver);
}

// Runs on the main thread, as setup_station does, so the check and the queue need no lock. What is
// queued here is delivered by the step that setup_station defers to the main loop.
void handle_launch(Shell& shell, LaunchMessage launch) {
    if (!shell.state) {
        shell.pending_launches.push_back(std::move(launch));
        return;
    }
    handle_second_instance(shell.services, *shell.state, launch.args, launch.cwd);
}

void run(int argc, char** argv) {
    configure_allocator();  // before any thread starts
    use_software_rendering();
    mark_main_thread();
    auto* shell = new Shell();  // lives for the process
    // Drops the program name: argc 3 gives two strings. With argc 0 the offset stays 0, so the
    // range cannot start past its end.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

    shell->context = build_context_on_large_stack();
    shell->services = station_services();

    // A later launch hands its arguments to the running one and ends here,
    // before any file of the station is opened.
    auto instance = SingleInstance::acquire(
        default_instance_directory(), LaunchMessage{args, current_directory()}, [shell](LaunchMessage launch) {
            // handle_launch uses the Shell without a lock, so the message is moved over to the
            // main thread first; mutable allows the captured launch to be moved on.
            on_main_thread([shell, launch = std::move(launch)]() mutable { handle_launch(*shell, std::move(launch)); });
        });
    if (!instance) die("error running Zelmorant Station: " + instance.error().message());
    // Success with an empty pointer means a running instance took the arguments, so this process
    // ends with status 0.
    if (!*instance) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    shell->instance = std::move(*instance);
    shell->opened_urls = opened_urls_of(args);

    // Set before GTK is initialised, because GDK derives the default window class from the program
    // name.
    g_set_prgname("zelmorant-station");
    g_set_application_name(shell->context->product_name.c_str());
    // Unlike gtk_init, the check variant returns when no display can be opened, which leaves the
    // message and exit status to die.
    if (!gtk_init_check(nullptr, nullptr)) die("error running Zelmorant Station: cannot open the display");
    if (shell->context->default_window_icon) {
        auto pixbuf = icon_pixbuf(*shell->context->default_window_icon);
        if (pixbuf) gtk_window_set_default_icon(pixbuf.get());
    }

    const WindowConfig* config = shell->context->window("main");
    if (!config) die("error running Zelmorant Station: no main window in the configuration");
    shell->window = GtkMainWindow::create(
        shell->context, *config,
        [shell](std::string_view name, const PageCallOrigin& origin, const std::shared_ptr<PageResolver>& resolver) {
            handle_page_call(*shell, name, origin, resolver);
        });
    // Must precede setup_station, which passes these services on to the tray handler and the
    // background tasks.
    shell->services.main_window = shell->window;

    if (auto ready = setup_station(*shell); !ready) {
        if (ready.error().payload<LogWriterFailure>()) die(ready.error().message());
        die("Failed to setup app: " + ready.error().message());
    }
    // Comes after the setup, so a failed setup ends the process before the window is started.
    shell->window->start();
    gtk_main();
}

}  // namespace zelmorant::app

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/gtk/app_context.hpp"
#include "app/gtk/main_window.hpp"
#include "app/gtk/tray.hpp"
#include "app/shell_services.hpp"
#include "app/single_instance.hpp"
#include "app/station_state.hpp"
#include "common/error.hpp"

namespace zelmorant::app {

// The running application: what handlers and tasks reach through it. Lives
// for the life of the process.
struct Shell {
    std::shared_ptr<const ShellContext> context;
    ShellServices services;
    std::shared_ptr<GtkMainWindow> window;  // the window "main"
    std::unique_ptr<StationState> state;    // registered by setup_station
    std::unique_ptr<Tray> tray;
    std::unique_ptr<SingleInstance> instance;
    // Launches handed over before the state was registered.
    std::vector<LaunchMessage> pending_launches;
    // Command links among this launch's own arguments.
    std::vector<std::string> opened_urls;
    TrayActions tray_actions;
};

// The log writer could not be installed (its own message is shown as is).
struct LogWriterFailure {};

// The services of the running station: the runtime's spawner, xdg-open,
// the autostart entry, the XDG data directory; the window is added once it
// exists.
ShellServices station_services();

// The shell's setup hook: data and log directories, the modes of the
// station's files, the database, owed log clean-up, the log writer, the
// shared state, the tray, the window's close handling, and the two
// background tasks. The first error ends it.
Status setup_station(Shell& shell);

// Starts the presence task for the life of the process.
void run_physical_probe(const ShellServices& services, StationState& state);

// Hands one page call to the station's router or the shell's own commands.
void handle_page_call(Shell& shell, std::string_view name, const PageCallOrigin& origin,
                      const std::shared_ptr<PageResolver>& resolver);

// A later launch's arguments, on the main thread.
void handle_launch(Shell& shell, LaunchMessage launch);

// Builds and runs the shell; returns only if its event loop ends. Failures
// end the process with their message on standard error.
void run(int argc, char** argv);

}  // namespace zelmorant::app

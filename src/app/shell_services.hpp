#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "common/runtime.hpp"

namespace zelmorant::app {

// Opens a URL in the user's default browser. The URL is handed over whole,
// as one argument of the opener, never through a shell.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual Status open(const std::string& url) = 0;
};

// Starting the station at login (a per-user autostart entry that launches it
// with "--hidden").
class StartAtLogin {
public:
    virtual ~StartAtLogin() = default;
    virtual Status enable() = 0;
    virtual Status disable() = 0;
};

// The main window's side of background mode.
class MainWindow {
public:
    virtual ~MainWindow() = default;
    // Hides the window "main" when it exists, then drops the taskbar entry;
    // every failure is ignored. Callable from any thread.
    virtual void hide_after_link() = 0;
    // Shows the window "main" when it exists, then gives it the focus;
    // every failure is ignored. Callable from any thread. (Without a window
    // service nothing happens.)
    virtual void show_main_window() {}
};

// The per-user application data directory of the station, named after the
// bundle identifier; an error when no user data directory is known.
class DataDirectory {
public:
    virtual ~DataDirectory() = default;
    virtual Result<std::filesystem::path> path() = 0;
};

// Starts a task on the shell's async runtime and lets it run to its end on
// its own; nothing waits for it.
class TaskSpawner {
public:
    virtual ~TaskSpawner() = default;
    virtual void spawn(std::string name, runtime::Task<void> task) = 0;
};

// The task spawner over a runtime executor; an exception escaping a task is
// logged (runtime::spawn_task).
class ExecutorSpawner final : public TaskSpawner {
public:
    explicit ExecutorSpawner(runtime::Executor executor) : executor_(std::move(executor)) {}
    void spawn(std::string name, runtime::Task<void> task) override {
        runtime::spawn_task(executor_, std::move(name), std::move(task));
    }

private:
    runtime::Executor executor_;
};

// The shell's services that the core uses, registered at start. Copies share
// the services.
struct ShellServices {
    std::shared_ptr<TaskSpawner> spawner;
    std::shared_ptr<UrlOpener> url_opener;
    std::shared_ptr<StartAtLogin> start_at_login;
    std::shared_ptr<MainWindow> main_window;
    std::shared_ptr<DataDirectory> data_directory = nullptr;  // may be left out of aggregate inits
};

// The shell's hide_after_link; nothing when no window service is registered.
inline void hide_after_link(const ShellServices& shell) {
    if (shell.main_window) shell.main_window->hide_after_link();
}

// Shows and focuses the window "main"; nothing without a window service.
inline void show_main_window(const ShellServices& shell) {
    if (shell.main_window) shell.main_window->show_main_window();
}

}  // namespace zelmorant::app

#pragma once

// How the views open a location (a settings pane, a web page) and show a file in the file
// manager: through the platform's opener, with whatever child that starts watched on the executor
// the application installs (its network context), so that the child is reaped when it ends.
// Without one, nothing that would need a child is started. Main executor only.

#include <asio/any_io_executor.hpp>

#include <filesystem>
#include <string_view>

namespace zd::controller {

class ViewWorkspace {
public:
    // The application's, for as long as its executors run; an empty executor takes it back.
    static void install(asio::any_io_executor watcher);
    // True when the location was handed on.
    static bool openURL(std::string_view url);
    // A system settings page: recorded in the simulated world where one runs, and shown in the
    // desktop's own settings where it has them, journalled either way; true when the desktop's
    // settings were started.
    static bool openSettings(std::string_view url);
    static bool reveal(const std::filesystem::path& item);
};

}  // namespace zd::controller

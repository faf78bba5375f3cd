/*
 * Passes the views' requests to the platform's openers together with the one installed executor,
 * and journals each settings request.
 */
#include "ZendriftController/Views/ViewWorkspace.hpp"

#include <cstdlib>
#include <string>

#include "Platform/Workspace.hpp"
#include "ZendriftController/Model/Journal.hpp"

namespace zd::controller {

namespace {

asio::any_io_executor& viewWatcher() {
    // Made empty on first use, so a call before install() hands on an empty executor.
    static asio::any_io_executor watcher;
    return watcher;
}

}  // namespace

void ViewWorkspace::install(asio::any_io_executor watcher) { viewWatcher() = std::move(watcher); }

bool ViewWorkspace::openURL(std::string_view url) { return platform::openURL(url, viewWatcher()); }

bool ViewWorkspace::openSettings(std::string_view url) {
    (void)platform::openURL(url, viewWatcher());
    // The result of openURL above is dropped: whether a desktop settings program was started alone
    // decides what is returned.
    const auto program = platform::openDesktopSettings(url, viewWatcher());
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    // A url without the settings scheme is journalled whole.
    std::string page(url.substr(url.starts_with(platform::settingsScheme) ? platform::settingsScheme.size() : 0));
    runtimeJournal()("settings.open", "page=" + page + "; opener=" + (program ? program->filename().string() : "none") +
                                          "; desktop=" + (desktop ? desktop : ""));
    return program.has_value();
}

bool ViewWorkspace::reveal(const std::filesystem::path& item) { return platform::revealInFileManager(item, viewWatcher()); }

}  // namespace zd::controller

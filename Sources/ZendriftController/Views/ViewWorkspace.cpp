#include "ZendriftController/Views/ViewWorkspace.hpp"

#include "Platform/Workspace.hpp"

namespace zd::controller {

namespace {

asio::any_io_executor& viewWatcher() {
    static asio::any_io_executor watcher;
    return watcher;
}

}  // namespace

void ViewWorkspace::install(asio::any_io_executor watcher) { viewWatcher() = std::move(watcher); }

bool ViewWorkspace::openURL(std::string_view url) { return platform::openURL(url, viewWatcher()); }

bool ViewWorkspace::reveal(const std::filesystem::path& item) { return platform::revealInFileManager(item, viewWatcher()); }

}  // namespace zd::controller

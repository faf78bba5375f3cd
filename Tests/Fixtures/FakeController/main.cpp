// Stands in for the controller application in the command-line tool's tests. It records how it
// was started (session, open descriptors, standard streams) in "fake-controller.json" beside the
// bundle, answers the first control request of the spool with a successful response, and then
// stays alive until a file "release" appears beside the bundle, so a test can show that nobody
// waiting for the tool's output waits for the controller. Every wait is bounded.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "ControllerCore/Storage/ControlRecords.hpp"
#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Support/Json.hpp"
#include "Support/SafeFile.hpp"

namespace fs = std::filesystem;
using namespace zd;

namespace {

constexpr auto pollStep = std::chrono::milliseconds(10);
constexpr int pollLimit = 3000;  // 30 s

Json startReport() {
    Json descriptors = Json::array();
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || std::stoi(name) == ::dirfd(dir)) continue;
            descriptors.push_back(std::stoi(name));
        }
        ::closedir(dir);
    }
    Json streams = Json::array();
    for (int fd = 0; fd < 3; ++fd) {
        std::error_code error;
        streams.push_back(fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string());
    }
    return Json{{"pid", ::getpid()}, {"session", ::getsid(0)}, {"descriptors", descriptors}, {"streams", streams}};
}

bool answerOne(const fs::path& root) {
    const auto requests = core::ControlSpool::requestsFolder(root);
    if (!fs::is_directory(requests)) return false;
    const auto folder = files::Directory::open(requests);
    for (const auto& name : folder.names()) {
        if (!name.ends_with(".json")) continue;
        const auto request = core::ControlSpool::readRequest(folder, name);
        folder.remove(name);
        core::ControlResponse response(true, true, "fake:" + request.command, false,
                                       core::ConnectionSnapshot::unknownAt(Date::now()));
        core::ControllerStorage::write(response, core::ControlSpool::responsesFolder(root) / name);
        return true;
    }
    return false;
}

}  // namespace

int main(int, char** argv) {
    const fs::path bundle = fs::path(argv[0]).parent_path().parent_path().parent_path();
    const fs::path beside = bundle.parent_path();
    files::writeFileAtomic(beside / "fake-controller.json", json::dumpPretty(startReport()));

    const fs::path root = core::ControllerStorage::root();
    int polls = 0;
    while (!answerOne(root) && ++polls < pollLimit) std::this_thread::sleep_for(pollStep);
    for (polls = 0; !fs::exists(beside / "release") && polls < pollLimit; ++polls)
        std::this_thread::sleep_for(pollStep);
    return 0;
}

/*
 * Builds the fixtures for the connection setup tests: a private folder tree, a system object whose
 * clock, queues and executor come from one virtual-time runtime, and a launcher that records video
 * children in a shared list. A test takes scriptedSystem or a variant with real parts swapped in,
 * hands it to makeSetup and then pumps the runtime. Scripted children are real sleep processes
 * whose end handlers wait in the list until endLastVideo posts one. Teardown ends the model first
 * and kills the recorded processes after it.
 */
#include "Tests/ZendriftController/ConnectionSetup/SetupHarness.hpp"

namespace zd::controller::testing {

SetupTest::SetupTest() {
    std::filesystem::create_directories(services());
    std::filesystem::create_directories(pairingURL().parent_path());
}

SetupTest::~SetupTest() {
    endSetup();
    for (auto& l : *launched)
        if (l.handle) l.handle->signal(SIGKILL);
}

// May run twice: ServicesTest's destructor calls it, then the base destructor again, when setup is
// null and only the runtime is pumped.
void SetupTest::endSetup() {
    if (setup) setup->hidePairing();
    rt.runReady();
    setup.reset();
    rt.runReady();
}

shared::WirelessPairing SetupTest::writePairing() {
    const auto pairing = shared::WirelessPairing::generate();
    files::writeFileAtomic(pairingURL(), pairing.encoded());
    return pairing;
}

void SetupTest::installService(const std::string& name, const std::filesystem::path& binary) {
    std::filesystem::copy_file(binary, services() / name, std::filesystem::copy_options::overwrite_existing);
}

ConnectionSetupSystem SetupTest::scriptedSystem() {
    ConnectionSetupSystem s;
    s.runner = runner.function();
    s.bundle = [b = bundle] { return std::optional<std::filesystem::path>(b); };
    s.storageRoot = [r = storageRoot()] { return r; };
    s.applicationSupport = [d = dataHome] { return d; };
    s.pairingURL = pairingURL();
    s.journal = journal.sink();
    s.clock = rt.clock();
    s.defaults = defaults;
    s.registryQueue = rt.makeQueue(std::string(ConnectionSetup::registryQueueLabel));
    s.pairingQueue = rt.makeQueue(std::string(ConnectionSetup::pairingQueueLabel));
    // The handler goes into the list and not to the process handle, so killing a sleeper tells the
    // model nothing. The shared list pointer keeps the list alive for any copy of this function.
    s.launch = [list = launched](const SpawnOptions& options, platform::ProcessHandle::EndHandler onEnd) {
        SpawnOptions sleeper = options;
        sleeper.executable = "/bin/sleep";
        sleeper.arguments = {"600"};
        auto handle = platform::ProcessHandle::launch(sleeper);
        list->push_back({handle, std::move(onEnd)});
        return handle;
    };
    s.userName = [] { return std::string("tester"); };
    s.accountName = [] { return std::string("Test User"); };
    s.buildNumber = [] { return std::optional<std::string>("42"); };
    return s;
}

void SetupTest::makeSetup(ConnectionSetupSystem s) { setup = ConnectionSetup::make(rt.executor(), std::move(s)); }

ConnectionSetupSystem SetupTest::watched(ChildWatcher& watcher) {
    auto s = scriptedSystem();
    // These children never enter the launched list: endLastVideo cannot end them and the
    // destructor does not kill them.
    s.launch = [main = rt.executor(), bg = watcher.runtime.network()](const SpawnOptions& o,
                                                                      platform::ProcessHandle::EndHandler onEnd) {
        return platform::ProcessHandle::launch(o, main, bg, std::move(onEnd));
    };
    return s;
}

void SetupTest::endLastVideo(platform::ProcessHandle::End end) {
    auto& last = launched->back();
    last.handle->signal(SIGKILL);
    // Copied because the run below can launch a restart, whose push_back may move the list and
    // leave last dangling.
    auto onEnd = last.onEnd;
    asio::post(rt.executor(), [onEnd, end] { onEnd(end); });
    rt.runReady();
}

Json SetupTest::recovery() const {
    return json::parse(files::readFileIfExists(storageRoot() / "video" / "recovery.json", 4096).value_or("{}"));
}

ServicesTest::ServicesTest() {
    std::filesystem::copy_file(ZD_MANAGE_SERVICES, services() / "manage-services.sh");
    for (const auto* name : {"zendrift-usb", "zendrift-wireless"})
        std::filesystem::copy_file(std::filesystem::path(ZD_FAKE_RELAY_DIR) / name, services() / name);
}

ServicesTest::~ServicesTest() {
    endSetup();
    // The jobs the script started in simulation.
    std::error_code missing;
    // With the error code overload a missing sim folder gives an empty range instead of a throw.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "sim", missing)) {
        if (entry.path().filename().string().rfind("job-", 0) != 0) continue;
        const auto pid = std::stoi(files::readFileIfExists(entry.path(), 64).value_or("0"));
        // An unreadable file yields 0, and kill with 0 would signal the test's own process group.
        if (pid > 0) ::kill(pid, SIGKILL);
    }
}

ConnectionSetupSystem ServicesTest::realSystem() {
    auto s = scriptedSystem();
    s.runner = core::ProcessRunner::function();
    s.presenter = presenter;
    s.userName = ConnectionSetupSystem::standard(rt.executors()).userName;
    return s;
}

}  // namespace zd::controller::testing

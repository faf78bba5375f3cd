// One trivial request ("status" of a demo controller) through the pass, from the request file put
// into the spool to the response read and both files removed, against the floor of the same file
// work with no controller: the request written and renamed into place, a response written the same
// way, the response looked for, read and both removed. The ratio is what the pass adds: listing,
// the guarded read and decoding, validation, the dispatch, the reply tail and the journal lines.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <asio/io_context.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "ControllerCore/Storage/ControlRecords.hpp"
#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Support/SafeFile.hpp"
#include "ZendriftController/Model/AppModel/AppModel.hpp"
#include "bench/BaselineRatio.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zd;

constexpr int warmUpRequests = 50;

fs::path storageRoot() { return core::ControllerStorage::root(); }

struct Spool {
    files::Directory requests = files::ensureDirectory(core::ControlSpool::requestsFolder(storageRoot()));
    files::Directory responses = files::ensureDirectory(core::ControlSpool::responsesFolder(storageRoot()));

    // The request as the tool writes it; its file name.
    std::string put(const std::string& command) {
        const core::ControlRequest request(command, false, false);
        const auto name = core::ControlSpool::fileName(request.id);
        requests.writeAtomic(name, json::dumpPretty(json::encode(request)));
        return name;
    }
    // The tool's side of the answer: look, read, remove both.
    bool collect(const std::string& name) {
        if (!responses.entry(name)) return false;
        benchmark::DoNotOptimize(responses.read(name, core::ControllerStorage::maxRecordBytes));
        responses.remove(name);
        requests.remove(name);
        return true;
    }
};

void BareSpoolFiles(benchmark::State& state) {
    Spool spool;
    const std::string response = json::dumpPretty(Json{{"success", true}, {"message", "演示"}});
    auto once = [&] {
        const auto name = spool.put("status");
        benchmark::DoNotOptimize(spool.requests.read(name, core::ControlSpool::requestSizeLimit - 1));
        spool.responses.writeAtomic(name, response);
        if (!spool.collect(name)) state.SkipWithError("no response");
    };
    for (int i = 0; i < warmUpRequests; ++i) once();
    for (auto _ : state) once();
}
BENCHMARK(BareSpoolFiles)->Unit(benchmark::kMicrosecond);

// A demo controller's model over the storage root, its journal dropped.
std::shared_ptr<controller::AppModel> demoModel(asio::io_context& io, const fs::path& root) {
    controller::AppModelEnvironment environment;
    environment.executor = io.get_executor();
    environment.arguments = {"zendrift-controller", "--demo"};
    environment.storageRoot = root;
    environment.journal = [](std::string_view, std::string_view) {};
    return controller::AppModel::make(std::move(environment));
}

void RequestThroughPass(benchmark::State& state) {
    asio::io_context io;
    auto model = demoModel(io, storageRoot());
    Spool spool;
    auto once = [&] {
        const auto name = spool.put("status");
        runUntilComplete(io, model->processRequests());
        if (!spool.collect(name)) state.SkipWithError("no response");
    };
    for (int i = 0; i < warmUpRequests; ++i) once();
    for (auto _ : state) once();
}
BENCHMARK(RequestThroughPass)->Unit(benchmark::kMicrosecond);

// A spool that 10,000 files which are no request have filled, all of which stay where they are.
// The pass over it is compared with the listing alone, its floor, and with reading every file,
// which each pass did before it remembered them.
constexpr int undecodableFiles = 10000;
// A storage root of its own, so that the other benchmarks' passes do not meet the files.
fs::path cloggedRoot() { return storageRoot().parent_path() / "Clogged Controller"; }
struct CloggedSpool {
    std::filesystem::path folder = core::ControlSpool::requestsFolder(cloggedRoot());
    CloggedSpool() {
        files::ensureDirectory(cloggedRoot());
        const auto requests = files::ensureDirectory(folder);
        if (requests.names().size() >= static_cast<std::size_t>(undecodableFiles)) return;
        for (int i = 0; i < undecodableFiles; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "00000000-0000-4000-8000-%012d.json", i);
            requests.writeAtomic(name, "not a request");
        }
    }
};

// The floor of any pass over that spool: the listing of its folder.
void ListingTheCloggedSpool(benchmark::State& state) {
    CloggedSpool spool;
    const auto requests = files::Directory::open(spool.folder);
    for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(requests.names());
    for (auto _ : state) benchmark::DoNotOptimize(requests.names());
}
BENCHMARK(ListingTheCloggedSpool)->Unit(benchmark::kMillisecond);

// What a pass cost before it remembered the files: the listing, and each file read and decoded.
void ReadingEveryCloggedFile(benchmark::State& state) {
    CloggedSpool spool;
    const auto requests = files::Directory::open(spool.folder);
    const auto once = [&] {
        for (const auto& name : requests.names()) {
            try {
                benchmark::DoNotOptimize(core::ControlSpool::readRequest(requests, name));
            } catch (const std::exception&) {
            }
        }
    };
    for (int i = 0; i < 5; ++i) once();
    for (auto _ : state) once();
}
BENCHMARK(ReadingEveryCloggedFile)->Unit(benchmark::kMillisecond);

// A heartbeat's pass over it once the pass has met every file.
void PassOverTheCloggedSpool(benchmark::State& state) {
    CloggedSpool spool;
    asio::io_context io;
    auto model = demoModel(io, cloggedRoot());
    for (int i = 0; i < 5; ++i) runUntilComplete(io, model->processRequests());
    for (auto _ : state) runUntilComplete(io, model->processRequests());
}
BENCHMARK(PassOverTheCloggedSpool)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // A private storage root, removed afterwards.
    auto folder = files::TemporaryDirectory::create("zd-control-bench-");
    ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    files::ensureDirectory(storageRoot());
    return bench::runWithRatios(argc, argv,
                                {{"RequestThroughPass", "BareSpoolFiles"},
                                 {"PassOverTheCloggedSpool", "ListingTheCloggedSpool"},
                                 {"PassOverTheCloggedSpool", "ReadingEveryCloggedFile"}});
}

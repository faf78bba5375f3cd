#pragma once

// Runs the real agent binary with a private environment and collects what it writes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Tests/Fixtures/PrivateFolder.hpp"
#include "SimWorld/Accessibility.hpp"
#include "SimWorld/DisplayWorld.hpp"
#include "SimWorld/SimStore.hpp"
#include "Support/Json.hpp"
#include "Tests/Fixtures/ChildProgram.hpp"

namespace zd::native::testing {

// A private folder with a short path (mkdtemp: 0700, unguessable), so that a socket path below it
// stays within the socket address limit.
class ShortTemporaryDirectory : public zd::testing::PrivateFolder {
public:
    ShortTemporaryDirectory() : PrivateFolder("zdn") {}
};

using zd::testing::Program;
using zd::testing::ProgramOutput;
using zd::testing::runProgram;

// The object of a single reply line.
inline Json replyOf(const std::string& line) {
    if (!line.starts_with("ZENDRIFT_NATIVE ") || !line.ends_with("\n")) return Json();
    return json::parse(std::string_view(line).substr(16, line.size() - 17));
}

// Runs the agent binary (or a copy of it) against a private world and storage.
class ProgramTest : public ::testing::Test {
protected:
    ProgramTest() : store(temp.path() / "sim") { sim::registerBuiltInServices(); }

    ProgramOutput agent(const std::vector<std::string>& args, const std::string& binary = ZD_NATIVE_AGENT) {
        return runProgram(binary, args, environment());
    }
    std::unique_ptr<Program> start(const std::vector<std::string>& args, const std::string& binary = ZD_NATIVE_AGENT) {
        return std::make_unique<Program>(binary, args, environment());
    }
    std::map<std::string, std::string> environment() const {
        return {{"ZENDRIFT_SIM_ROOT", store.root().string()}, {"XDG_DATA_HOME", dataHome.string()}};
    }
    std::filesystem::path agentDirectory() const { return dataHome / "Zendrift Controller" / "native-display"; }
    sim::DisplayWorldState world() const { return store.get<sim::DisplayWorldState>(); }
    void edit(const std::function<void(sim::DisplayWorldState&)>& change) {
        store.modify<sim::DisplayWorldState>(change);
    }

    ShortTemporaryDirectory temp;
    sim::SimStore store;
    std::filesystem::path dataHome = temp.path() / "d";
};

}  // namespace zd::native::testing

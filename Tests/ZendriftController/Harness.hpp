#pragma once

// What the model's tests share: a private bundle whose agent is the real one or the scripted fake,
// private storage and simulation folders, and the journal lines a test's model wrote.

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ControllerCore/Readiness/ProcessRunner.hpp"
#include "SimWorld/SimStore.hpp"
#include "Support/Json.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "ZendriftController/Model/Journal.hpp"
#include "ZendriftController/Model/NativeBackend/NativeBackend.hpp"

namespace zd::controller::testing {

using Lines = std::vector<std::pair<std::string, std::string>>;

// The journal lines in the order they were written.
class JournalLines {
public:
    JournalSink sink() {
        return [lines = lines_](std::string_view event, std::string_view detail) {
            lines->emplace_back(std::string(event), std::string(detail));
        };
    }
    const Lines& all() const { return *lines_; }
    Lines named(std::string_view prefix) const {
        Lines out;
        for (const auto& l : *lines_)
            if (l.first.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    void clear() { lines_->clear(); }

private:
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

// A short private folder (mkdtemp, 0700), so that the agent's socket path below it fits.
class ShortFolder {
public:
    ShortFolder() {
        char name[] = "/tmp/zdm-XXXXXX";
        if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp");
        path_ = name;
    }
    ~ShortFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ShortFolder(const ShortFolder&) = delete;
    ShortFolder& operator=(const ShortFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A bundle of its own under a private folder, with storage, simulation and bundle variables
// pointing into it for the test's lifetime. The agent is the real one until a test scripts the fake.
class BundleTest : public ::testing::Test {
protected:
    BundleTest() {
        sim::registerBuiltInServices();
        std::filesystem::create_directories(bundle / "Contents" / "MacOS");
        std::filesystem::create_directories(bundle / "Contents" / "Resources");
        std::filesystem::create_symlink(ZD_BUNDLE_TOOLS_DIR, bundle / "Contents" / "Resources" / "Tools");
        useAgent(ZD_NATIVE_AGENT);
    }

    std::filesystem::path agentFile() const { return bundle / "Contents" / "MacOS" / "zendrift-native"; }
    void useAgent(const std::filesystem::path& binary) {
        std::error_code ignored;
        std::filesystem::remove(agentFile(), ignored);
        std::filesystem::create_symlink(binary, agentFile());
    }
    // The scripted fake from now on, with this script (see Tests/Fixtures/FakeNativeAgent).
    void scriptAgent(const Json& script) {
        useAgent(ZD_FAKE_NATIVE_AGENT);
        files::writeFileAtomic(agentFile().parent_path() / "fake-agent.json", json::dumpCompact(script));
    }
    // The argument lists the fake was started with, in order (the command word first).
    std::vector<std::vector<std::string>> agentRuns() const {
        std::vector<std::vector<std::string>> runs;
        const auto text = files::readFileIfExists(agentFile().parent_path() / "fake-agent.log", 1 << 20).value_or("");
        std::size_t start = 0;
        while (start < text.size()) {
            const auto end = text.find('\n', start);
            auto line = json::parse(std::string_view(text).substr(start, end - start));
            std::vector<std::string> run;
            for (std::size_t i = 1; i < line.size(); ++i) run.push_back(line[i].get<std::string>());
            runs.push_back(std::move(run));
            start = end + 1;
        }
        return runs;
    }

    NativeSystem system() {
        NativeSystem s = NativeSystem::standard();
        s.journal = journal.sink();
        return s;
    }

    ShortFolder folder;
    std::filesystem::path bundle = folder.path() / "Test.app";
    std::filesystem::path dataHome = folder.path() / "d";
    sim::SimStore store{folder.path() / "sim"};
    zd::testing::ScopedEnv bundleEnv{"ZENDRIFT_BUNDLE_ROOT", bundle.c_str()};
    zd::testing::ScopedEnv simEnv{"ZENDRIFT_SIM_ROOT", (folder.path() / "sim").c_str()};
    zd::testing::ScopedEnv dataEnv{"XDG_DATA_HOME", dataHome.c_str()};
    zd::testing::ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", folder.path().c_str()};
    JournalLines journal;
};

// The reply line an agent writes for a JSON object.
inline std::string replyLine(const Json& object) { return "ZENDRIFT_NATIVE " + json::dumpCompact(object); }

}  // namespace zd::controller::testing

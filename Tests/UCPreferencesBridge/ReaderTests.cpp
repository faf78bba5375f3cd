// The preferences reader over framework libraries placed under a private system root: each
// variant of the framework, a missing or broken library, and the single load.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "UCPreferencesBridge/UCPreferencesBridge.hpp"

namespace zd::ucprefs {
namespace {

namespace fs = std::filesystem;

// A private system root and the framework's place under it.
struct SystemRoot {
    files::TemporaryDirectory folder = files::TemporaryDirectory::create("zd-uc-root-");
    fs::path framework = folder.path() / frameworkRelativePath;

    // Places a built library (a variant's name) where the reader loads it.
    void place(const std::string& variant) const {
        fs::create_directories(framework.parent_path());
        fs::copy_file(fs::path(ZD_UC_FRAMEWORKS_DIR) / variant / "UniversalControl", framework,
                      fs::copy_options::overwrite_existing);
    }
};

// The selectors the loaded library at path was sent, in order.
std::vector<std::string> sentTo(const fs::path& library) {
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return {"<not loaded>"};
    using Recorded = const char* (*)(unsigned);
    const auto recorded = reinterpret_cast<Recorded>(::dlsym(handle, "zd_rt_recorded_send"));
    std::vector<std::string> out;
    for (unsigned i = 0; recorded && recorded(i); ++i) out.emplace_back(recorded(i));
    ::dlclose(handle);
    return out;
}

const Json complete = {{"supported", true}, {"enabled", false}, {"magicEdges", true}, {"automaticReconnect", false}};
const std::vector<std::string> allSends{"sharedPreferences", "isSupported", "enabled", "magicEdgesEnabled", "automation"};

TEST(PreferencesReader, EachFrameworkVariantGivesItsDictionary) {
    const Json changed = "系统基础检查接口发生变化";
    struct Case {
        const char* variant;
        Json expected;
        std::vector<std::string> sends;
    };
    const std::vector<Case> cases{
        {"complete", complete, allSends},
        {"no-class", {{"readError", "系统基础检查接口不可用"}}, {}},
        {"no-shared-preferences", {{"readError", "系统基础检查接口不可用"}}, {}},
        {"no-preferences-object", {{"readError", changed}}, {"sharedPreferences"}},
        {"integer-supported",
         {{"enabled", false}, {"magicEdges", true}, {"automaticReconnect", false}, {"readError", changed}},
         {"sharedPreferences", "enabled", "magicEdgesEnabled", "automation"}},
        // The getter that takes an argument is never called.
        {"enabled-with-argument",
         {{"supported", true}, {"magicEdges", true}, {"automaticReconnect", false}, {"readError", changed}},
         {"sharedPreferences", "isSupported", "magicEdgesEnabled", "automation"}},
        {"unreadable-return-type", {{"supported", true}, {"enabled", false}, {"automaticReconnect", false}},
         {"sharedPreferences", "isSupported", "enabled", "automation"}},
        // An optional getter missing costs its value and no error.
        {"no-automation", {{"supported", true}, {"enabled", false}, {"magicEdges", true}},
         {"sharedPreferences", "isSupported", "enabled", "magicEdgesEnabled"}},
        // What was read before a raise is dropped.
        {"raise-with-reason", {{"readError", "偏好设置服务没有响应"}},
         {"sharedPreferences", "isSupported", "enabled", "magicEdgesEnabled"}},
        {"raise-without-reason", {{"readError", "系统基础检查失败"}}, allSends},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        SystemRoot root;
        root.place(c.variant);
        PreferencesFramework framework(root.framework);
        EXPECT_EQ(framework.read(), c.expected);
        EXPECT_EQ(sentTo(root.framework), c.sends);
        // Every read asks afresh.
        EXPECT_EQ(framework.read(), c.expected);
    }
}

TEST(PreferencesReader, AMissingOrBrokenLibraryCannotBeLoaded) {
    const Json unloadable = {{"readError", "系统框架无法加载"}};
    SystemRoot root;
    EXPECT_EQ(PreferencesFramework(root.framework).read(), unloadable);
    fs::create_directories(root.framework.parent_path());
    files::writeFileAtomic(root.framework, "not a library");
    EXPECT_EQ(PreferencesFramework(root.framework).read(), unloadable);
}

TEST(PreferencesReader, LoadsOnceWhenTheFirstReadsRace) {
    SystemRoot root;
    root.place("complete");
    std::atomic<int> opened = 0;
    PreferencesFramework framework(root.framework, [&](const fs::path& path) {
        ++opened;
        return PreferencesFramework::openLibrary(path);
    });
    constexpr int readers = 8;
    std::latch start(readers);
    std::vector<Json> results(readers);
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = framework.read();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(opened, 1);
    for (const auto& r : results) EXPECT_EQ(r, complete);
}

TEST(PreferencesReader, AFailedLoadIsNotRetried) {
    SystemRoot root;
    int opened = 0;
    PreferencesFramework framework(root.framework, [&](const fs::path& path) {
        ++opened;
        return PreferencesFramework::openLibrary(path);
    });
    EXPECT_EQ(framework.read(), (Json{{"readError", "系统框架无法加载"}}));
    root.place("complete");
    EXPECT_EQ(framework.read(), (Json{{"readError", "系统框架无法加载"}}));
    EXPECT_EQ(opened, 1);
    // A new process finds it.
    EXPECT_EQ(PreferencesFramework(root.framework).read(), complete);
}

// The process's own reader, in a fresh process of its own.
TEST(PreferencesReader, TheProcessReaderLoadsUnderTheSystemRootOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SystemRoot root;
    testing::ScopedEnv env("ZENDRIFT_SYSTEM_ROOT", root.folder.path().c_str());
    // The child runs the test again from its start and exits without unwinding: its own root goes
    // before it does.
    const auto exitWith = [&](bool passed) {
        std::error_code ignored;
        fs::remove_all(root.folder.path(), ignored);
        std::exit(passed ? 0 : 1);
    };
    const auto readBeforeAndAfterPlacing = [&] {
        const Json first = OVReadUniversalControlPreferences();
        root.place("complete");
        const Json second = OVReadUniversalControlPreferences();
        const Json unloadable = {{"readError", "系统框架无法加载"}};
        exitWith(first == unloadable && second == unloadable);
    };
    EXPECT_EXIT(readBeforeAndAfterPlacing(), ::testing::ExitedWithCode(0), "");
    // Placed before the first read, it is found.
    root.place("complete");
    EXPECT_EXIT(exitWith(OVReadUniversalControlPreferences() == complete), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zd::ucprefs

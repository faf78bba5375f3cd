// The update framework as the updater drives it: one cycle against the loopback HTTPS server with
// its outcomes through the delegates (found, installed and relaunched from the new tree; no update;
// every failure with its code or domain, nothing unpacked before the signature holds), a transfer
// on the program's pool that the window's cancel or the controller's end stops, the scheduled
// checks and the can-check flag in virtual time, and the built bundle, which carries no feed and
// so never connects.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Support/Runtime.hpp"
#include "Support/SafeFile.hpp"
#include "Support/VirtualRuntime.hpp"
#include "Tests/Fixtures/PrivateFolder.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "Tests/Fixtures/UpdateServer.hpp"
#include "Tests/Fixtures/Waits.hpp"
#include "ZendriftController/App/AppUpdater.hpp"
#include "ZendriftController/App/Update/FeedUpdateFramework.hpp"
#include "ZendriftController/App/Update/UpdateFailure.hpp"
#include "ZendriftController/App/Update/UpdateRelaunch.hpp"

namespace zd::controller::update {
namespace {

// Records every callback; answers as a test sets.
class RecordingDelegates final : public UpdaterDelegate, public UpdateUserDriverDelegate {
public:
    // Saying yes makes the framework ask the next method who shows a scheduled update.
    bool supportsGentleScheduledUpdateReminders() override { return true; }
    // An ordinary scheduled item gives false and is recorded as "willLeave"; a critical or
    // informational one would be shown by the standard windows.
    bool standardUserDriverShouldHandleShowingScheduledUpdate(const UpdateItem& item, bool) override {
        return item.critical || item.informationOnly;
    }
    void standardUserDriverWillHandleShowingUpdate(bool handled, const UpdateItem&) override {
        calls.push_back(handled ? "willShow" : "willLeave");
    }
    void didFinishLoadingAppcast() override { calls.push_back("loaded"); }
    void didFindValidUpdate(const UpdateItem& item) override {
        calls.push_back("found");
        // Copied, so a test can read the item after the cycle has ended.
        found = item;
    }
    // Shares the error field with didAbort, so a test reads the reason for either ending in one
    // place and tells them apart by "none" or "abort".
    void didNotFindUpdate(const UpdateError& error) override {
        calls.push_back("none");
        this->error = error;
    }
    void userDidMakeChoice(UpdateChoice, const UpdateItem&) override { calls.push_back("choice"); }
    void didAbort(const UpdateError& error) override {
        calls.push_back("abort");
        this->error = error;
    }
    // The counter is what the waiting tests poll. The error passed here is not kept; the field
    // holds the one from didNotFindUpdate or didAbort.
    void didFinishUpdateCycle(const std::optional<UpdateError>&) override {
        calls.push_back("finished");
        ++cycles;
    }
    // With postpone unset, the install function is dropped and false lets the framework go on by
    // itself. With it set, the function is kept and nothing is installed until the test calls
    // held().
    bool shouldPostponeRelaunch(const UpdateItem&, std::function<void()> install) override {
        calls.push_back("postpone?");
        if (!postpone) return false;
        held = std::move(install);
        return true;
    }
    void willRelaunchApplication() override { calls.push_back("relaunch"); }

    bool postpone = false;
    std::function<void()> held;
    std::vector<std::string> calls;
    std::optional<UpdateItem> found;
    std::optional<UpdateError> error;
    int cycles = 0;
};

// The standard windows, answering install and relaunch now.
class AnsweringWindows final : public UpdateWindows {
public:
    void showFound(const FeedItem& item, const std::string&, std::function<void(UpdateChoice)> choose) override {
        shown.push_back("found " + item.displayVersion);
        choose(choice);
    }
    // Progress is kept only as the last pair and left out of the shown list, since the number of
    // calls depends on how the transfer arrives.
    void showDownloading(const FeedItem&, std::uint64_t received, std::uint64_t total, std::function<void()> cancel) override {
        lastProgress = {received, total};
        this->cancel = std::move(cancel);
    }
    void showReady(const FeedItem&, std::function<void(bool)> answer) override {
        shown.push_back("ready");
        // True means relaunch now; false would leave it for later.
        answer(true);
    }
    void close() override { shown.push_back("close"); }

    UpdateChoice choice = UpdateChoice::install;
    std::vector<std::string> shown;
    std::pair<std::uint64_t, std::uint64_t> lastProgress;
    // The cancel of the download window last shown.
    std::function<void()> cancel;
};

// A whole update against a loopback server and a real folder. The installed program is a file
// holding "old", so its text tells whether the new tree has taken its place, and the prefix shows
// whether something was left beside the bundle.
class FeedCycle : public ::testing::Test {
protected:
    // The members are already built when this body runs, so the paths and the archive can use
    // them. The archive is packed once and signed by each test that needs it.
    FeedCycle() {
        std::filesystem::create_directories(bundle / "Contents" / "MacOS");
        files::writeFileAtomic(bundle / "Contents" / "MacOS" / "zendrift-controller", "old");
        archive = zd::testing::makeTarXz(newTree());
    }

    // The new tree's controller notes where it runs from and whether the updater started it.
    std::vector<zd::testing::TestArchiveEntry> newTree() const {
        // Entry 2 is the controller program in the list bundleEntries gives; a change of that
        // order has to be followed here and in the failing relaunch test.
        auto entries = zd::testing::bundleEntries("new");
        // The shell fills in $0 and the variable when the script runs, not when it is packed.
        // Started from the bundle with the variable set to 1, it writes the program's path, a
        // space and 1 to the file "relaunched".
        entries[2].content = "#!/bin/sh\necho \"$0 $" + std::string(UpdateRelaunch::environmentKey) + "\" > \"" +
                             (prefix.path() / "relaunched").string() + "\"\n";
        return entries;
    }
    // Builds the JSON by joining text. The build and the signature go in without escaping, so they
    // must hold no quotes; the length is a bare number.
    std::string feed(const std::string& build, const std::string& signature, std::size_t length,
                     const std::string& path = "/Orvo-42.tar.xz") const {
        return R"({"items": [{"displayVersion": "1.4.0", "build": ")" + build + R"(", "url": ")" + server.url(path) +
               R"(", "length": )" + std::to_string(length) + R"(, "signature": ")" + signature + R"("}]})";
    }
    // Gives fresh settings at each call, as runCycle moves them away. A test changes the one field
    // it is about and keeps the rest.
    FeedUpdateSettings settings() {
        FeedUpdateSettings s;
        s.executor = runtime.main();
        s.blocking = runtime.blocking();
        s.op = runtime.op();
        s.feedURL = server.url("/feed.json");
        s.publicKey = key.publicKey();
        s.installedBuild = "41";
        s.installedVersion = "1.3.2";
        s.bundle = bundle;
        s.timeoutSeconds = 5;
        s.windows = windows;
        // Really starts the program in the bundle, as a process of its own; tests that do not need
        // it put an empty function here.
        s.relaunch = [this] { UpdateRelaunch::start(bundle); };
        s.terminate = [this] { ++terminations; };
        return s;
    }
    // One user-initiated cycle, to its end; the controller stays for what the updater holds.
    void runCycle(FeedUpdateSettings s) {
        // The framework goes when this function returns while the controller stays in the fixture,
        // so a held install called later has to work without the framework.
        FeedUpdateFramework framework(std::move(s));
        controller = framework.makeController(delegates, delegates);
        controller->checkForUpdates();
        // Asked before the main context has run anything: the flag must fall within the call
        // itself.
        EXPECT_FALSE(controller->canCheckForUpdates()) << "no second check while one runs";
        // Drives the main context until the cycle ends. The counter has to be zero on entry, or
        // the wait returns at once, so tests with several rounds replace the delegates first.
        zd::testing::waitUntil(runtime.mainContext(), [&] { return delegates.cycles > 0; });
        ASSERT_EQ(delegates.cycles, 1);
        EXPECT_TRUE(controller->canCheckForUpdates());
    }
    // A missing program reads as empty text.
    std::string controllerText() const {
        return files::readFileIfExists(bundle / "Contents" / "MacOS" / "zendrift-controller", 4096).value_or("");
    }
    bool onlyTheBundle() const { return zd::testing::holdsOnlyTheBundle(prefix.path(), bundle); }

    zd::testing::UpdateServer server;
    zd::testing::UpdateTestKey key;
    // Comes before the bundle path, which is made from it.
    zd::testing::PrivateFolder prefix;
    std::filesystem::path bundle = prefix.path() / "Orvo 助手.app";
    std::string archive;
    // The program's executors; its end comes after the controller's and before the server's.
    Runtime runtime;
    // Handed to the controller by reference. Assigning a new value in a loop clears the records
    // and keeps the address, so the reference holds.
    RecordingDelegates delegates;
    std::shared_ptr<AnsweringWindows> windows = std::make_shared<AnsweringWindows>();
    int terminations = 0;
    // Declared last and so destroyed first, while the delegates, windows and runtime it uses still
    // exist.
    std::unique_ptr<UpdateController> controller;
};

TEST_F(FeedCycle, ANewerBuildIsOfferedDownloadedVerifiedInstalledAndRelaunchedFromTheNewTree) {
    // The signature covers the archive's bytes, and the length is its true size, so each check on
    // the download passes.
    server.serve("/feed.json", 200, feed("42", key.sign(archive), archive.size()));
    server.serve("/Orvo-42.tar.xz", 200, archive);
    runCycle(settings());
    // The order matters: the updater may postpone before it hears of the relaunch, and the cycle
    // finishes last.
    EXPECT_EQ(delegates.calls, (std::vector<std::string>{"loaded", "found", "willShow", "choice", "postpone?", "relaunch",
                                                         "finished"}));
    ASSERT_TRUE(delegates.found);
    EXPECT_EQ(delegates.found->displayVersion, "1.4.0");
    EXPECT_EQ(delegates.found->buildVersion, "42");
    EXPECT_EQ(windows->shown, (std::vector<std::string>{"found 1.4.0", "ready", "close"}));
    EXPECT_EQ(windows->lastProgress.first, archive.size());
    EXPECT_EQ(terminations, 1) << "the relaunch comes just before the quit";
    EXPECT_NE(controllerText(), "old");
    // The relaunched controller runs from the new tree, marked as the updater's relaunch; its mark
    // lies beside the bundle, so it goes before the tree is looked at.
    // The shell creates the mark before it writes the line: wait for the whole line.
    const auto marker = prefix.path() / "relaunched";
    std::optional<std::string> mark;
    // Each try stores what it read, so when the time runs out the comparison below shows the
    // partial text.
    zd::testing::waitUntil([&] { return (mark = files::readFileIfExists(marker, 4096)) && mark->ends_with('\n'); });
    EXPECT_EQ(mark, (bundle / "Contents/MacOS/zendrift-controller").string() + " 1\n");
    std::filesystem::remove(marker);
    EXPECT_TRUE(onlyTheBundle());
}

TEST_F(FeedCycle, TheFeedAndTheArchiveComeThroughTheSystemsProxyAndTheirRedirects) {
    zd::testing::TunnelProxy proxy;
    // The item points to a path that only redirects, and the feed URL set below does the same.
    server.serve("/feed.json", 200, feed("42", key.sign(archive), archive.size(), "/archive/latest"));
    server.redirect("/archive/latest", server.url("/Orvo-42.tar.xz"));
    server.serve("/Orvo-42.tar.xz", 200, archive);
    server.redirect("/appcast", server.url("/feed.json"));
    auto s = settings();
    s.feedURL = server.url("/appcast");
    // Nothing is started here, so no mark appears in the prefix.
    s.relaunch = [] {};
    runCycle(std::move(s));
    EXPECT_FALSE(delegates.error);
    const std::pair<std::uint64_t, std::uint64_t> whole{archive.size(), archive.size()};
    EXPECT_EQ(windows->lastProgress, whole);
    EXPECT_NE(controllerText(), "old") << "installed";
    EXPECT_EQ(server.requests("/Orvo-42.tar.xz"), 1);
    // Four requests make four tunnels: /appcast, /feed.json, /archive/latest and /Orvo-42.tar.xz.
    EXPECT_EQ(proxy.tunnels().size(), 4u) << "the feed, the archive and their redirects, each through the proxy";
}

TEST_F(FeedCycle, AHeldRelaunchInstallsOnlyWhenTheUpdaterLetsItGoOn) {
    server.serve("/feed.json", 200, feed("42", key.sign(archive), archive.size()));
    server.serve("/Orvo-42.tar.xz", 200, archive);
    delegates.postpone = true;
    // The cycle counts as finished, and a new check is allowed, while the install is still held.
    runCycle(settings());
    EXPECT_EQ(controllerText(), "old") << "verified, not yet installed";
    ASSERT_TRUE(delegates.held);
    // Installs and asks for the quit within the call; nothing drives the main context before the
    // checks below.
    delegates.held();
    EXPECT_NE(controllerText(), "old");
    EXPECT_EQ(terminations, 1);
}

TEST_F(FeedCycle, ANewControllerThatCannotStartIsTheUpdatesFailureAndThisControllerGoesOn) {
    // Installed whole, but its interpreter is nowhere: the relaunch cannot start it.
    auto entries = zd::testing::bundleEntries("new");
    // The file exists and can be executed, but the system cannot run a script whose interpreter is
    // missing, so the start itself fails.
    entries[2].content = "#!/nonexistent/interpreter\n";
    archive = zd::testing::makeTarXz(entries);
    server.serve("/feed.json", 200, feed("42", key.sign(archive), archive.size()));
    server.serve("/Orvo-42.tar.xz", 200, archive);
    // The failure comes at two different times: inside the cycle, or after its end when held() is
    // called. Both must report the same error with one abort.
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held until the updater lets it go on" : "at once");
        delegates = RecordingDelegates{};
        delegates.postpone = held;
        // Puts the old program back, since the round before has installed the new one.
        files::writeFileAtomic(bundle / "Contents" / "MacOS" / "zendrift-controller", "old");
        runCycle(settings());
        if (held) {
            ASSERT_TRUE(delegates.held);
            delegates.held();
        }
        EXPECT_NE(controllerText(), "old") << "installed";
        ASSERT_TRUE(delegates.error);
        EXPECT_EQ(delegates.error->domain, std::string(core::UpdatePolicy::updaterErrorDomain));
        EXPECT_EQ(delegates.error->code, code::relaunchFailed);
        EXPECT_EQ(std::count(delegates.calls.begin(), delegates.calls.end(), "abort"), 1);
        // Never told it will relaunch, so termination stays refused, and it does not quit.
        EXPECT_EQ(std::count(delegates.calls.begin(), delegates.calls.end(), "relaunch"), 0);
        EXPECT_EQ(terminations, 0);
        EXPECT_TRUE(controller->canCheckForUpdates());
        // Clears the installed tree so the second round starts from a bare bundle as the first
        // did.
        std::filesystem::remove_all(bundle);
        std::filesystem::create_directories(bundle / "Contents" / "MacOS");
    }
}

TEST_F(FeedCycle, EveryOtherOutcomeEndsWithItsCodeOrDomainAndLeavesTheTreeAlone) {
    // A sound key that is not the configured one: its signature is well formed but does not match.
    zd::testing::UpdateTestKey other;
    const std::string updater(core::UpdatePolicy::updaterErrorDomain);
    const std::string url(core::UpdatePolicy::urlLoadingErrorDomain);
    // Only the last byte differs and the length stays the same, so the size check passes and the
    // signature alone can catch it.
    const auto altered = archive.substr(0, archive.size() - 1) + "!";
    const struct {
        const char* name;
        int feedStatus;
        std::string feedBody;
        std::string archiveBody;
        // The number of bytes after which the server breaks off. Half the archive leaves the
        // transfer short of the size in the feed, whereas "short archive" is served whole against
        // a feed that claims ten bytes more.
        std::optional<std::size_t> cut;
        // Empty for the one case where the updater has no key to check against.
        std::optional<std::string> publicKey;
        std::string domain;
        std::int64_t code;
    } cases[] = {
        {"no newer build", 200, feed("41", key.sign(archive), archive.size()), archive, {}, key.publicKey(), updater,
         code::noUpdate},
        {"feed 404", 404, "", archive, {}, key.publicKey(), updater, code::feedUnreachable},
        {"feed 500", 500, "", archive, {}, key.publicKey(), updater, code::feedUnreachable},
        {"unreadable feed", 200, "<rss/>", archive, {}, key.publicKey(), updater, code::feedUnreadable},
        {"short archive", 200, feed("42", key.sign(archive), archive.size() + 10), archive, {}, key.publicKey(), updater,
         code::downloadFailed},
        {"cut download", 200, feed("42", key.sign(archive), archive.size()), archive, archive.size() / 2, key.publicKey(),
         updater, code::downloadFailed},
        {"altered archive", 200, feed("42", key.sign(archive), archive.size()), altered, {}, key.publicKey(), updater,
         code::signatureInvalid},
        {"wrong signature", 200, feed("42", other.sign(archive), archive.size()), archive, {}, key.publicKey(), updater,
         code::signatureInvalid},
        {"missing key", 200, feed("42", key.sign(archive), archive.size()), archive, {}, std::nullopt, updater,
         code::signatureUnusable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegates = RecordingDelegates{};
        // The windows are shared by all rounds and not replaced like the delegates, so their list
        // is cleared by hand.
        windows->shown.clear();
        server.serve("/feed.json", c.feedStatus, c.feedBody);
        server.serve("/Orvo-42.tar.xz", 200, c.archiveBody, c.cut);
        auto s = settings();
        s.publicKey = c.publicKey;
        runCycle(std::move(s));
        // Holds for "no newer build" as well: that too comes as an error with a code, through
        // didNotFindUpdate.
        ASSERT_TRUE(delegates.error);
        EXPECT_EQ(delegates.error->domain, c.domain);
        EXPECT_EQ(delegates.error->code, c.code);
        // An untouched program and a prefix with nothing beside the bundle show that the failure
        // left no trace on disk.
        EXPECT_EQ(controllerText(), "old");
        EXPECT_TRUE(onlyTheBundle()) << "nothing unpacked";
        EXPECT_EQ(std::count(delegates.calls.begin(), delegates.calls.end(), "relaunch"), 0);
        EXPECT_EQ(std::count(windows->shown.begin(), windows->shown.end(), "ready"), 0) << "never ready";
    }
    // The counter is not reset between rounds, so one check covers all nine cases.
    EXPECT_EQ(terminations, 0);
}

TEST_F(FeedCycle, ATransferThatWaitsForTheServerStopsAtTheWindowsCancelOrTheControllersEnd) {
    server.serve("/feed.json", 200, feed("42", key.sign(archive), archive.size()));
    // The server takes the request and gives no answer, which keeps the transfer open until this
    // side lets go.
    server.withhold("/Orvo-42.tar.xz");
    for (const bool byWindow : {true, false}) {
        SCOPED_TRACE(byWindow ? "the window's cancel" : "the controller goes");
        delegates = RecordingDelegates{};
        // Otherwise the wait below could be met by the cancel left from the round before.
        windows->cancel = nullptr;
        // The server's counts run on over both rounds: the first waits for request 1, the second
        // for request 2, and the abandoned count follows the same way.
        const int requested = server.requests("/Orvo-42.tar.xz");
        auto s = settings();
        // Far beyond the wait below: only the stop can end the transfer in time.
        s.timeoutSeconds = 600;
        FeedUpdateFramework framework(std::move(s));
        controller = framework.makeController(delegates, delegates);
        controller->checkForUpdates();
        // Both are needed before stopping: the request has reached the server, and the window has
        // been given its cancel.
        ASSERT_TRUE(zd::testing::waitUntil(runtime.mainContext(), [&] {
            return server.requests("/Orvo-42.tar.xz") == requested + 1 && windows->cancel;
        }));
        // Taken before the stop, to show that a destroyed controller makes no further callback.
        const auto before = delegates.calls;
        if (byWindow)
            windows->cancel();
        else
            controller.reset();
        // With the controller gone no cycle end is reported, so only the server can tell that the
        // transfer stopped. After the window's cancel the end of the cycle is awaited too.
        EXPECT_TRUE(zd::testing::waitUntil(runtime.mainContext(), [&] {
            return server.abandoned("/Orvo-42.tar.xz") == requested + 1 && (!byWindow || delegates.cycles > 0);
        })) << "the transfer let go of the server";
        if (byWindow) {
            ASSERT_TRUE(delegates.error);
            // The user's cancel carries the same code as a failed download.
            EXPECT_EQ(delegates.error->code, code::downloadFailed);
            EXPECT_TRUE(controller->canCheckForUpdates());
        } else {
            EXPECT_EQ(delegates.calls, before) << "nothing reaches a controller that has gone";
        }
        EXPECT_EQ(controllerText(), "old");
    }
}

TEST(FeedCycleTrust, AnUntrustedCertificateIsAConnectionFailure) {
    // False gives the server a certificate the client does not trust.
    zd::testing::UpdateServer server(false);
    server.serve("/feed.json", 200, "{\"items\": []}");
    Runtime runtime;
    RecordingDelegates delegates;
    FeedUpdateSettings s;
    s.executor = runtime.main();
    s.blocking = runtime.blocking();
    s.op = runtime.op();
    s.feedURL = server.url("/feed.json");
    s.installedBuild = "1";
    FeedUpdateFramework framework(s);
    auto controller = framework.makeController(delegates, delegates);
    controller->checkForUpdates();
    zd::testing::waitUntil(runtime.mainContext(), [&] { return delegates.cycles > 0; });
    ASSERT_TRUE(delegates.error);
    // A refused connection is reported under the URL loading domain; an HTTP status such as 404
    // comes under the updater's own.
    EXPECT_EQ(delegates.error->domain, std::string(core::UpdatePolicy::urlLoadingErrorDomain));
    EXPECT_EQ(delegates.error->code, code::untrustedCertificate);
    // The TLS handshake fails first, so the request is never sent.
    EXPECT_EQ(server.requests("/feed.json"), 0);
}

// A fetch in virtual time that answers with the feed after a pause.
Awaitable<DownloadResult> scheduledFetch(std::shared_ptr<int> fetches, Op op, std::string body) {
    // Counted before the pause, so a test sees a check as soon as it begins. The parameters are
    // taken by value because the coroutine outlives the call that made it.
    ++*fetches;
    co_await zd::sleep(op, 5.0);
    co_return DownloadResult{200, std::move(body)};
}

TEST(FeedSchedule, ChecksRunOnTheMainClocksScheduleAndCanCheckIsFalseWhileOneRuns) {
    zd::test::VirtualRuntime rt;
    RecordingDelegates delegates;
    auto fetches = std::make_shared<int>(0);
    FeedUpdateSettings s;
    s.executor = rt.executor();
    s.op = rt.op();
    s.feedURL = "https://updates.invalid/feed.json";
    s.installedBuild = "41";
    // Counted from startUpdater, which is called at 100 s: no fetch at 159, one by 161. It began
    // at 160 and answers at 165, so at 166 the controller can check again.
    s.firstCheckDelay = 60;
    s.checkInterval = 3600;
    s.windows = std::make_shared<AnsweringWindows>();
    const auto body =
        R"({"items": [{"displayVersion": "1.4.0", "build": "42", "url": "https://updates.invalid/a", "length": 3, "signature": "x"}]})";
    s.fetch = [fetches, body](Op op, std::string, DownloadOptions) { return scheduledFetch(fetches, std::move(op), body); };
    FeedUpdateFramework framework(s);
    auto controller = framework.makeController(delegates, delegates);
    std::vector<bool> reports;
    // The returned value keeps the observer registered and must stay alive for the test. The first
    // true is the state before any check; false and true mark the check's start and end.
    auto watching = controller->observeCanCheckForUpdates([&](bool can) { reports.push_back(can); });
    rt.advance(100);
    EXPECT_EQ(*fetches, 0) << "nothing before the start";

    controller->startUpdater();
    rt.advance(59);
    EXPECT_EQ(*fetches, 0);
    rt.advance(2);
    EXPECT_EQ(*fetches, 1);
    EXPECT_FALSE(controller->canCheckForUpdates());
    rt.advance(5);
    EXPECT_TRUE(controller->canCheckForUpdates());
    // A scheduled, ordinary update is left to the application's quiet reminder: no window.
    EXPECT_EQ(delegates.calls, (std::vector<std::string>{"loaded", "found", "willLeave", "finished"}));
    EXPECT_EQ(reports, (std::vector<bool>{true, false, true}));

    rt.advance(3600);
    // The clock stands at 3766 s, so a check begun at 3760 has had its five seconds too, and the
    // calls below meet an idle controller.
    EXPECT_EQ(*fetches, 2);
    controller->checkForUpdates();
    // Dropped, because the call before it has already started a check: the count rises from 2 to
    // 3, not to 4.
    controller->checkForUpdates();
    rt.runReady();
    EXPECT_EQ(*fetches, 3) << "one check at a time";
    rt.advance(10);
    EXPECT_TRUE(controller->canCheckForUpdates());
}

TEST(FeedSchedule, TheBuiltBundleCarriesNoFeedSoTheUpdaterIsUnavailableAndNeverConnects) {
    zd::testing::ScopedEnv bundleEnv("ZENDRIFT_BUNDLE_ROOT", ZD_BUNDLE_DIR);
    zd::test::VirtualRuntime rt;
    auto settings = FeedUpdateSettings::fromBundle(ZD_BUNDLE_DIR, rt.executors(), rt.op());
    EXPECT_FALSE(settings.feedURL);
    auto fetches = std::make_shared<int>(0);
    // Would count any attempt to connect, without a real network.
    settings.fetch = [fetches](Op op, std::string, DownloadOptions) { return scheduledFetch(fetches, std::move(op), ""); };
    AppUpdaterEnvironment e = AppUpdaterEnvironment::standard(rt.executor(), std::make_shared<FeedUpdateFramework>(settings));
    e.clock = rt.clock();
    zd::testing::PrivateFolder folder;
    UserDefaults defaults(folder.path() / "defaults.json");
    e.defaults = &defaults;
    e.journal = [](std::string_view, std::string_view) {};
    // The production identifier is given, so the missing feed is what the status text has to name.
    e.bundleIdentifier = std::string(core::UpdatePolicy::productionBundleIdentifier);
    auto updater = AppUpdater::make(std::move(e));
    EXPECT_FALSE(updater->isAvailable());
    EXPECT_EQ(updater->statusText(), "更新源未配置为 HTTPS 地址");
    // Neither the schedule nor a check by hand may fetch. The 100,000 s that follow are a little
    // over a day, time enough for a scheduled check to show itself.
    updater->start();
    updater->checkForUpdates();
    rt.advance(100'000);
    EXPECT_EQ(*fetches, 0);
}

}  // namespace
}  // namespace zd::controller::update

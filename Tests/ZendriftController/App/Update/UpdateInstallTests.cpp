// The update framework's parts on their own: the feed reader, the signature, the archive's entry
// rules, the staged install with its one exchange, and the HTTPS download against a loopback
// server with a test CA.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "Support/Base64.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/PrivateFolder.hpp"
#include "Tests/Fixtures/UpdateServer.hpp"
#include "ZendriftController/App/Update/UpdateArchive.hpp"
#include "ZendriftController/App/Update/UpdateDownload.hpp"
#include "ZendriftController/App/Update/UpdateFailure.hpp"
#include "ZendriftController/App/Update/UpdateFeed.hpp"
#include "ZendriftController/App/Update/UpdateInstaller.hpp"
#include "ZendriftController/App/Update/UpdateRelaunch.hpp"
#include "ZendriftController/App/Update/UpdateSignature.hpp"

namespace zd::controller::update {
namespace {

using zd::testing::TestArchiveEntry;

// The span only borrows the string's bytes, so the string must outlive every use of the span. A
// temporary passed inside a call, such as a freshly made archive, lives until that whole
// expression ends, which is long enough for the call to read it.
std::span<const unsigned char> installBytes(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The error's domain and code, or nothing when the call succeeded.
template <class F>
std::optional<std::pair<std::string, std::int64_t>> installFailure(F&& f) {
    // Only UpdateFailure is turned into a value. Any other exception passes through and fails the
    // test, so a call that leaks a foreign exception type can't pass for an expected refusal.
    try {
        f();
    } catch (const UpdateFailure& e) {
        return std::make_pair(e.domain(), e.code());
    }
    return std::nullopt;
}

// Kept as std::string so that std::make_pair gives the string member that installFailure returns,
// and the two results compare directly.
const std::string updaterDomain(core::UpdatePolicy::updaterErrorDomain);
const std::string urlDomain(core::UpdatePolicy::urlLoadingErrorDomain);

TEST(UpdateFeedReader, ReadsItsItemsStrictlyAndOffersTheNewestNewerBuild) {
    const auto feed = UpdateFeed::parse(R"({"items": [
        {"displayVersion": "1.4.0", "build": "0042", "url": "https://u.example/42.tar.xz", "length": 10, "signature": "s"},
        {"displayVersion": "1.5.0", "build": "100", "url": "https://u.example/100.tar.xz", "length": 20, "signature": "t",
         "critical": true},
        {"displayVersion": "1.3.9", "build": "99", "url": "https://u.example/99.tar.xz", "length": 5, "signature": "u",
         "informationOnly": true}]})");
    ASSERT_EQ(feed.items.size(), 3U);
    // Leading zeros are dropped on reading, "0042" becoming "42". Ordering builds by their number
    // of digits depends on this.
    EXPECT_EQ(feed.items[0].build, "42");
    // All three builds are newer than 41. The winner stands in the middle of the feed, and a plain
    // text comparison would rank "99" above "100", so neither position nor text order gives this
    // answer.
    EXPECT_EQ(feed.newest("41").displayVersion, "1.5.0") << "100 is newer than 99: more digits";
    // Blanks around the running build are ignored. The critical flag must come from the chosen
    // item, as the other two don't set it.
    EXPECT_TRUE(feed.newest(" 41 ").critical);
    // An equal build is not an update. Having nothing to offer is reported by throwing noUpdate,
    // not by returning an empty item.
    EXPECT_EQ(installFailure([&] { feed.newest("100"); }), std::make_pair(updaterDomain, code::noUpdate));
    // An empty list is still a readable feed, so the failure is noUpdate and not feedUnreadable.
    EXPECT_EQ(installFailure([&] { UpdateFeed::parse(R"({"items": []})").newest("1"); }),
              std::make_pair(updaterDomain, code::noUpdate));

    // The texts fail in their syntax, in their outer shape, or in one field of an otherwise
    // complete item: a build with a dot, a length of zero or below, a missing signature, a number
    // where text or a boolean belongs, a repeated key. One bad item is enough to refuse the whole
    // feed.
    const char* unreadable[] = {
        "", "not json", "[]", R"({"items": {}})", R"({"other": []})",
        R"({"items": [{"displayVersion": "1", "build": "1.2", "url": "https://u/x", "length": 1, "signature": "s"}]})",
        R"({"items": [{"displayVersion": "1", "build": "7", "url": "no url", "length": 1, "signature": "s"}]})",
        R"({"items": [{"displayVersion": "1", "build": "7", "url": "https://u/x", "length": 0, "signature": "s"}]})",
        R"({"items": [{"displayVersion": "1", "build": "7", "url": "https://u/x", "length": -3, "signature": "s"}]})",
        R"({"items": [{"displayVersion": "1", "build": "7", "url": "https://u/x", "length": 1}]})",
        R"({"items": [{"displayVersion": 1, "build": "7", "url": "https://u/x", "length": 1, "signature": "s"}]})",
        R"({"items": [{"displayVersion": "1", "build": "7", "url": "https://u/x", "length": 1, "signature": "s", "critical": 1}]})",
        // Another reader could take the first location.
        R"({"items": [{"displayVersion": "1", "build": "7", "url": "https://a/x", "url": "https://u/x", "length": 1, "signature": "s"}]})",
    };
    // Only parse is called, so the refusal has to come from reading the feed and can't wait until
    // newest picks an item.
    for (const char* text : unreadable)
        EXPECT_EQ(installFailure([&] { UpdateFeed::parse(text); }), std::make_pair(updaterDomain, code::feedUnreadable))
            << text;
}

TEST(UpdateSignatureCheck, OnlyTheKeysSignatureOverTheWholeArchiveVerifies) {
    // The second key makes signatures that are well formed but belong to another key pair, so the
    // mismatch itself is tested and not a decoding error.
    zd::testing::UpdateTestKey key, other;
    const std::string archive = "archive bytes";
    const auto signature = key.sign(archive);
    // Success has no return value to check: verify throws on refusal, and an escaping exception
    // fails the test.
    UpdateSignature::verify(key.publicKey(), signature, installBytes(archive));

    // Two outcomes are kept apart. signatureInvalid means that key and signature could be read but
    // don't match these bytes, even when a single byte is added or removed. signatureUnusable
    // means that one of them is empty, is not Base64 or decodes to the wrong length.
    const struct {
        std::string key, signature, archive;
        std::int64_t code;
    } cases[] = {
        {key.publicKey(), other.sign(archive), archive, code::signatureInvalid},
        {key.publicKey(), signature, archive + "!", code::signatureInvalid},
        {key.publicKey(), signature, archive.substr(1), code::signatureInvalid},
        {other.publicKey(), signature, archive, code::signatureInvalid},
        {"", signature, archive, code::signatureUnusable},
        {"not base64", signature, archive, code::signatureUnusable},
        {base64Encode(std::string_view("short")), signature, archive, code::signatureUnusable},
        {key.publicKey(), "", archive, code::signatureUnusable},
        {key.publicKey(), base64Encode(std::string_view("too short")), archive, code::signatureUnusable},
    };
    for (const auto& c : cases)
        EXPECT_EQ(installFailure([&] { UpdateSignature::verify(c.key, c.signature, installBytes(c.archive)); }),
                  std::make_pair(updaterDomain, c.code))
            << c.key << " " << c.signature << " " << c.archive;
}

TEST(UpdateArchiveRules, HostileEntriesAreRefusedBeforeAnythingIsWritten) {
    // This harmless entry comes first in each hostile archive. If entries were written as they
    // were read, it would already be on disk when the bad one was found, and the empty-folder
    // check below would fail.
    const TestArchiveEntry good{"Contents/Info.plist", "x"};
    // Paths and link targets are judged by where they lead. From Contents, "../../outside" climbs
    // to the root with its first step and out of it with the second. A hard link names its target
    // from the archive's root, and that target must be an entry of the archive.
    const struct {
        const char* name;
        TestArchiveEntry entry;
    } hostile[] = {
        {"absolute path", {"/tmp/zd-escape", "x"}},
        {"parent step", {"../escape", "x"}},
        {"parent step inside", {"Contents/../../escape", "x"}},
        {"absolute link", {"Contents/link", "", AE_IFLNK, "/etc/passwd"}},
        {"link out", {"Contents/link", "", AE_IFLNK, "../../outside"}},
        {"character device", {"Contents/tty", "", AE_IFCHR}},
        {"pipe", {"Contents/pipe", "", AE_IFIFO}},
        {"hard link out", {"Contents/hard", "", AE_IFREG, "", "/etc/passwd"}},
        {"hard link to nothing", {"Contents/hard", "", AE_IFREG, "", "Contents/missing"}},
    };
    for (const auto& h : hostile) {
        // A new folder for each case, so that leftovers of one can't hide or cause the failure of
        // another.
        zd::testing::PrivateFolder folder;
        const auto archive = zd::testing::makeTarXz({good, h.entry});
        EXPECT_EQ(installFailure([&] { UpdateArchive::extract(installBytes(archive), folder.path()); }),
                  std::make_pair(updaterDomain, code::downloadFailed))
            << h.name;
        EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << h.name << ": nothing is written";
    }

    // Links that lead out only by way of another link of the archive's, in either order, and a loop.
    const std::vector<TestArchiveEntry> chained[] = {
        {{"Contents/up", "", AE_IFLNK, ".."}, {"Contents/out", "", AE_IFLNK, "up/.."}},
        {{"Contents/out", "", AE_IFLNK, "up/../passwd"}, {"Contents/up", "", AE_IFLNK, ".."}},
        {{"Contents/a", "", AE_IFLNK, "b"}, {"Contents/b", "", AE_IFLNK, "a"}},
    };
    // In the first pair "up" leads to the root, so "up/.." is the root's parent, although read as
    // plain text it would only be Contents. In the second pair the link that escapes comes before
    // the one it goes through, so links can't be judged one by one as they arrive. In the third, a
    // and b name each other and never reach a file.
    for (const auto& entries : chained) {
        zd::testing::PrivateFolder folder;
        EXPECT_EQ(installFailure([&] { UpdateArchive::extract(installBytes(zd::testing::makeTarXz(entries)), folder.path()); }),
                  std::make_pair(updaterDomain, code::downloadFailed))
            << entries[0].path << " -> " << entries[0].link;
        EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    }
    // ...while one that goes through another and stays inside is kept.
    {
        zd::testing::PrivateFolder folder;
        // Current leads to Versions/A, the ".." after it goes back to Versions, and A/Info.plist
        // is then found inside the tree. Refusing every link that passes through another would
        // break such a layout.
        const auto inside = zd::testing::makeTarXz({{"Contents/Versions/A/Info.plist", "x"},
                                                    {"Contents/Versions/Current", "", AE_IFLNK, "A"},
                                                    {"Contents/Info.plist", "", AE_IFLNK, "Versions/Current/../A/Info.plist"}});
        EXPECT_FALSE(installFailure([&] { UpdateArchive::extract(installBytes(inside), folder.path()); }));
        // canonical follows the links on disk, so this shows that the written link really reaches
        // the file and not just that its text was kept.
        EXPECT_EQ(std::filesystem::canonical(folder.path() / "Contents/Info.plist"),
                  std::filesystem::canonical(folder.path() / "Contents/Versions/A/Info.plist"));
    }

    // Writing through a link of the archive's own.
    zd::testing::PrivateFolder folder;
    // The link points to its own folder and so stays inside. What is refused is the later entry
    // whose path runs through it, since the place written to would then depend on a link and not
    // on the checked path.
    const auto through = zd::testing::makeTarXz({{"Contents/link", "", AE_IFLNK, "."}, {"Contents/link/file", "x"}});
    EXPECT_TRUE(installFailure([&] { UpdateArchive::extract(installBytes(through), folder.path()); }));
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    EXPECT_TRUE(installFailure([&] { UpdateArchive::inspect(installBytes(std::string("not an archive"))); }));
}

TEST(UpdateArchiveRules, AGoodTreeIsWrittenWithItsLinksAndWithoutWiderPermissions) {
    zd::testing::PrivateFolder folder;
    auto entries = zd::testing::bundleEntries("new");
    // Mode 04777 is set-user-ID plus read, write and execute for everyone. Extraction has to bring
    // it down to 0755.
    entries.push_back({"Contents/Resources/wide", "w", AE_IFREG, "", "", 04777});
    // A hard link to the entry just before it, with the target given from the archive's root.
    entries.push_back({"Contents/Resources/same", "", AE_IFREG, "", "Contents/Resources/wide"});
    UpdateArchive::extract(installBytes(zd::testing::makeTarXz(entries)), folder.path());
    const auto root = folder.path();
    EXPECT_EQ(files::readFileIfExists(root / "Contents/MacOS/zendrift-controller", 1024), "#!/bin/sh\necho new\n");
    // read_symlink returns the stored text without following it: the link must stay relative, or
    // it would break once the staged tree moves to its final place.
    EXPECT_EQ(std::filesystem::read_symlink(root / "Contents/Resources/current"), "../MacOS/zendrift-controller");
    struct stat wide {};
    ASSERT_EQ(stat((root / "Contents/Resources/wide").c_str(), &wide), 0);
    // The mask 07777 keeps the set-id and sticky bits next to the nine permission bits, so a
    // surviving 04000 would show here.
    EXPECT_EQ(wide.st_mode & 07777, 0755U) << "no set-id bits, nothing writable by others";
    // Two names for one inode prove that the hard link was made as a link and not as a copy.
    EXPECT_EQ(wide.st_nlink, 2U);
}

// Gives each test its own folder holding an installed old tree. The file old-only is a marker that
// the new archive doesn't bring, so its presence tells whether the tree was replaced as a whole or
// merged.
class StagedInstall : public ::testing::Test {
protected:
    StagedInstall() {
        std::filesystem::create_directories(bundle / "Contents" / "MacOS");
        files::writeFileAtomic(bundle / "Contents" / "MacOS" / "zendrift-controller", "old");
        files::writeFileAtomic(bundle / "Contents" / "old-only", "old");
    }
    std::string oldController() const {
        // A missing file reads as empty text, which differs from "old", so a lost controller fails
        // the comparison.
        return files::readFileIfExists(bundle / "Contents" / "MacOS" / "zendrift-controller", 1024).value_or("");
    }
    // Catches staging folders or set-aside trees left beside the bundle, after success as well as
    // after failure.
    bool prefixHoldsOnlyTheBundle() const { return zd::testing::holdsOnlyTheBundle(prefix.path(), bundle); }

    // Must be declared before bundle, whose initializer calls prefix.path(); members are built in
    // the order of their declaration.
    zd::testing::PrivateFolder prefix;
    // The name holds a space and non-ASCII characters on purpose, so the install is exercised with
    // a path that needs care.
    std::filesystem::path bundle = prefix.path() / "Orvo 助手.app";
    zd::testing::UpdateTestKey key;
};

TEST_F(StagedInstall, AGoodArchiveReplacesTheTreeInOneExchangeAndTheNewControllerRuns) {
    const auto archive = zd::testing::makeTarXz(zd::testing::bundleEntries("new-build"));
    UpdateInstaller installer(bundle);
    installer.install(installBytes(archive), key.publicKey(), key.sign(archive));
    EXPECT_FALSE(std::filesystem::exists(bundle / "Contents" / "old-only")) << "the old tree is gone";
    EXPECT_TRUE(prefixHoldsOnlyTheBundle());
    // popen hands the text to a shell, which would split the path at its space without the quotes.
    const std::string command = "\"" + (bundle / "Contents/MacOS/zendrift-controller").string() + "\"";
    FILE* run = popen(command.c_str(), "r");
    ASSERT_TRUE(run);
    char line[64] = {};
    // Running the script shows more than its content: the execute permission has to survive the
    // staging and the exchange too.
    ASSERT_TRUE(fgets(line, sizeof line, run));
    pclose(run);
    EXPECT_STREQ(line, "new-build\n");
}

TEST_F(StagedInstall, AFailureAtAnyStepBeforeTheExchangeLeavesTheOldTreeWhole) {
    const auto archive = zd::testing::makeTarXz(zd::testing::bundleEntries("new-build"));
    // All rounds share one bundle, so each also relies on the round before having left the old
    // tree intact.
    for (const auto failing : {UpdateInstaller::Step::verified, UpdateInstaller::Step::staged, UpdateInstaller::Step::checked}) {
        UpdateInstaller installer(bundle);
        // The hook runs after the named step has finished. Throwing from it stands for a failure
        // between that step and the next, when the staged files may already exist and need
        // removing.
        installer.afterStep = [failing](UpdateInstaller::Step step) {
            if (step == failing) throw UpdateFailure::updater(code::downloadFailed, "injected");
        };
        EXPECT_THROW(installer.install(installBytes(archive), key.publicKey(), key.sign(archive)), UpdateFailure);
        EXPECT_EQ(oldController(), "old") << static_cast<int>(failing);
        EXPECT_TRUE(std::filesystem::exists(bundle / "Contents" / "old-only"));
        EXPECT_TRUE(prefixHoldsOnlyTheBundle()) << static_cast<int>(failing);
    }

    // A wrong signature, a hostile entry and a tree without the controller are refused the same way.
    UpdateInstaller installer(bundle);
    // The signature is genuine but made over other bytes. The same installer then takes the next
    // two archives, so a refusal must not leave state behind that changes later results.
    EXPECT_EQ(installFailure([&] { installer.install(installBytes(archive), key.publicKey(), key.sign("other")); }),
              std::make_pair(updaterDomain, code::signatureInvalid));
    auto hostile = zd::testing::bundleEntries("x");
    hostile.push_back({"../escape", "x"});
    // The archive is signed correctly after the hostile entry was added, so the refusal comes from
    // the entry rules and not from the signature.
    const auto bad = zd::testing::makeTarXz(hostile);
    EXPECT_EQ(installFailure([&] { installer.install(installBytes(bad), key.publicKey(), key.sign(bad)); }),
              std::make_pair(updaterDomain, code::downloadFailed));
    EXPECT_FALSE(std::filesystem::exists(prefix.path() / "escape"));
    // Correctly signed and harmless in its paths, yet without a controller to run: a valid
    // signature alone doesn't make a tree installable.
    const auto empty = zd::testing::makeTarXz({{"Contents/Info.plist", "x"}});
    EXPECT_EQ(installFailure([&] { installer.install(installBytes(empty), key.publicKey(), key.sign(empty)); }),
              std::make_pair(updaterDomain, code::downloadFailed));
    EXPECT_EQ(oldController(), "old");
    EXPECT_TRUE(prefixHoldsOnlyTheBundle());
}

TEST(UpdateDownloadOverHTTPS, TheTestCAsServerAnswersAndOthersAreRefused) {
    zd::testing::UpdateServer server;
    server.serve("/feed.json", 200, "{\"items\": []}");
    server.serve("/gone", 404, "missing");
    server.serve("/cut", 200, std::string(1000, 'x'), 10);
    DownloadOptions options;
    const auto feed = download(server.url("/feed.json"), options);
    EXPECT_EQ(feed.status, 200);
    EXPECT_EQ(feed.body, "{\"items\": []}");
    // An HTTP error status is returned, not thrown, so callers have to look at status before they
    // use the body.
    EXPECT_EQ(download(server.url("/gone"), options).status, 404);
    // A transfer that breaks off is thrown as a connection failure and never handed back as a
    // short body with status 200.
    EXPECT_EQ(installFailure([&] { download(server.url("/cut"), options); }),
              std::make_pair(urlDomain, code::cannotConnect));
    // The feed's body is 13 bytes long, so a limit of 5 must stop it. The limit is lowered only
    // now because the downloads above share these options.
    options.maximumBytes = 5;
    EXPECT_EQ(installFailure([&] { download(server.url("/feed.json"), options); }),
              std::make_pair(updaterDomain, code::downloadFailed));
    // Host, port and path are those of a working request, which leaves the scheme as the only
    // reason for the refusal.
    EXPECT_EQ(installFailure([&] { download("http://127.0.0.1:" + std::to_string(server.port()) + "/feed.json", {}); }),
              std::make_pair(urlDomain, code::badURL))
        << "plain HTTP only where the policy allowed it";
    // The certificate names 127.0.0.1 and localhost, nothing else.
    EXPECT_EQ(download("https://localhost:" + std::to_string(server.port()) + "/feed.json", {}).status, 200);
}

TEST(UpdateDownloadOverHTTPS, RedirectsAreFollowedWithinTheSchemeAndAProxyTunnelsThem) {
    zd::testing::UpdateServer server;
    server.serve("/feed.json", 200, "{\"items\": []}");
    server.redirect("/moved", server.url("/feed.json"));
    server.redirect("/twice", server.url("/moved"));
    server.redirect("/plain", "http://127.0.0.1:" + std::to_string(server.port()) + "/feed.json");
    server.redirect("/loop", server.url("/loop"));
    // The second path takes two hops, /twice to /moved to /feed.json, and must end with the same
    // answer as the single hop.
    for (const char* path : {"/moved", "/twice"}) {
        SCOPED_TRACE(path);
        const auto answer = download(server.url(path), {});
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "{\"items\": []}") << "the redirect's own body is dropped";
    }
    // The scheme is checked again for each redirect target, and the failure is the same as for a
    // plain HTTP address given at the start.
    EXPECT_EQ(installFailure([&] { download(server.url("/plain"), {}); }), std::make_pair(urlDomain, code::badURL))
        << "an HTTPS feed never goes on in the clear";
    EXPECT_EQ(installFailure([&] { download(server.url("/loop"), {}); }),
              std::make_pair(urlDomain, code::tooManyRedirects));

    // The proxy the environment names carries the request and its redirect.
    zd::testing::TunnelProxy proxy;
    // The downloads above have already reached this path, so only the difference is meaningful.
    const auto before = server.requests("/feed.json");
    EXPECT_EQ(download(server.url("/moved"), {}).status, 200);
    EXPECT_EQ(server.requests("/feed.json"), before + 1);
    const auto target = "127.0.0.1:" + std::to_string(server.port());
    // A tunnel shows the proxy just host and port, not the path. There are two of them because
    // /moved and its target /feed.json each open their own.
    EXPECT_EQ(proxy.tunnels(), (std::vector<std::string>{target, target}));
}

TEST(UpdateDownloadOverHTTPS, AnUntrustedCertificateIsAConnectionFailure) {
    zd::testing::UpdateServer server(false);
    server.serve("/feed.json", 200, "{}");
    // An untrusted certificate has its own code, so callers can tell it from a server that can't
    // be reached.
    EXPECT_EQ(installFailure([&] { download(server.url("/feed.json"), {}); }),
              std::make_pair(urlDomain, code::untrustedCertificate));
    // The TLS handshake fails before any HTTP request is sent, so the server's count stays at
    // zero.
    EXPECT_EQ(server.requests("/feed.json"), 0) << "nothing is asked of an untrusted server";
}

// The relaunched controller against a real lock file that the old controller holds until it quits.
TEST(UpdateRelaunchLock, TheNewControllerWaitsBoundedForTheOldOnesLock) {
    zd::testing::PrivateFolder folder;
    const auto lockPath = folder.path() / "controller.lock";
    // flock belongs to the open file description, not to the process. Each open therefore competes
    // with the others as a separate process would, which lets one test play both controllers.
    const auto openLock = [&] { return ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); };
    // Tries once without blocking, as the waiting is awaitLock's part. On success the caller owns
    // the descriptor and holds the lock for as long as it stays open; on failure it is closed
    // here, so repeated tries don't use up descriptors.
    const auto claim = [&]() -> std::optional<int> {
        const int fd = openLock();
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    };

    // The old controller lets go during the third pause: the claim holds the lock after it.
    int old = openLock();
    ASSERT_EQ(::flock(old, LOCK_EX | LOCK_NB), 0);
    int pauses = 0;
    // The pause is passed in and only counts, so no real time goes by. Closing the sole descriptor
    // of the old controller releases its lock, and the exchange to -1 keeps a later pause from
    // closing a number that may have been reused.
    const auto held = UpdateRelaunch::awaitLock(claim, [&](std::chrono::milliseconds) {
        if (++pauses == 3) ::close(std::exchange(old, -1));
    });
    ASSERT_TRUE(held);
    // Exactly three: the wait must not pause again once the lock has become free.
    EXPECT_EQ(pauses, 3);

    // An old controller that never quits: the wait ends at its bound, without the lock.
    std::chrono::milliseconds waited{0};
    // The descriptor in held still owns the lock, so each claim fails. It must stay open until
    // this wait is over.
    const auto never = UpdateRelaunch::awaitLock(claim, [&](std::chrono::milliseconds d) { waited += d; });
    EXPECT_FALSE(never);
    // Adds up the pauses asked for, which must reach the bound exactly, neither giving up early
    // nor running past it.
    EXPECT_EQ(waited, std::chrono::seconds(static_cast<int>(UpdateRelaunch::lockWaitSeconds)));
    ::close(*held);
}

}  // namespace
}  // namespace zd::controller::update

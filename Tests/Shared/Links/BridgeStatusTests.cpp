/*
 * Checks how a bridge status is written to disk, turned into JSON and read back. The store tests
 * run in a temporary folder: each writes through BridgeStatusStore, then compares the file's
 * bytes, mode and owner, or the error thrown, and lists the folder to show that nothing else
 * changed. The remaining tests need no folder and cover the error texts, the exact JSON of edge
 * values, and the refusal of JSON with a missing key or a wrong type. knownStatus is the shared
 * sample, and its encoding must match the golden fixture byte for byte.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "Shared/Links/BridgeStatus.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/FileChecks.hpp"
#include "Tests/Shared/Expect.hpp"
#include "Tests/Shared/Pairing/RegistryStoreFixture.hpp"

namespace zd::shared {
// Lets GoogleTest print a failed comparison as the error's own text instead of raw bytes.
inline void PrintTo(const BridgeStatusFailure& f, std::ostream* os) {
    *os << f.what();
}

namespace {

namespace fs = std::filesystem;
using testing::folderState;
using zd::testing::contentOf;
using zd::testing::modeOf;
using BridgeCase = BridgeStatusFailure::Case;

// A bridge with a working handoff set and a relay set still starting after a failed legacy listener.
BridgeStatus knownStatus() {
    using L = BridgeStatus::Listener;
    // bridgeRevision is left out here, so the sample carries the struct's default, which the first
    // store test pins to 4.
    return BridgeStatus{
        .pid = 4242,
        .registry = "ready",
        .services = {{"handoff", {.legacy = L{"ready", 1, 1}, .device = L{"ready", 2, 2}}},
                     {"relay", {.legacy = L{"failed", 1, 0}, .device = L{"starting", 2, 1}}}},
        .updatedAt = "2025-03-04T05:06:07Z",
    };
}

// Hands back the thrown failure as an optional. An empty optional never equals a failure, so a
// write that wrongly succeeds fails the comparison too.
template <class F>
std::optional<BridgeStatusFailure> failureOf(F&& f) {
    return testing::thrownAs<BridgeStatusFailure>(std::forward<F>(f));
}

class BridgeStatusStoreTest : public ::testing::Test {
protected:
    // Declared before devices_, whose initial value is built from this path.
    files::TemporaryDirectory tmp_ = files::TemporaryDirectory::create("zendrift-test-");
    fs::path devices_ = tmp_.path() / "devices";
    // The store does not create its folder: a missing one is refused with directoryMissing, so it
    // has to exist before the first write.
    void SetUp() override { files::ensureDirectory(devices_); }
    fs::path statusPath() const { return devices_ / "bridge-status.json"; }
};

TEST_F(BridgeStatusStoreTest, WritesTheGoldenBytesPrivatelyAndLeavesNothingElse) {
    EXPECT_EQ(knownStatus().bridgeRevision, 4);
    BridgeStatusStore::write(knownStatus(), devices_);
    EXPECT_EQ(contentOf(statusPath()), contentOf(fs::path(ZD_FIXTURES_DIR) / "golden" / "bridge-status.json"));
    EXPECT_EQ(modeOf(statusPath()), 0600u);
    struct stat st {};
    ASSERT_EQ(::stat(statusPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());
    // One entry means that the status file is there and no temporary file stayed beside it.
    EXPECT_EQ(folderState(devices_).size(), 1u);
    EXPECT_EQ(BridgeStatus::decode(contentOf(statusPath())), knownStatus());

    // A second write replaces the first, again without leftovers.
    auto next = knownStatus();
    next.registry = "macMismatch";
    next.services.clear();
    BridgeStatusStore::write(next, devices_);
    EXPECT_EQ(BridgeStatus::decode(contentOf(statusPath())), next);
    EXPECT_EQ(folderState(devices_).size(), 1u);
}

TEST_F(BridgeStatusStoreTest, RefusesAFolderItCannotTrustAndWritesNothing) {
    BridgeStatusStore::write(knownStatus(), devices_);
    // Taken after a good write, so the comparisons below also show that a refused write leaves the
    // earlier status file as it was.
    const auto before = folderState(devices_);
    const fs::path link = tmp_.path() / "link";
    fs::create_directory_symlink(devices_, link);
    const fs::path plainFile = tmp_.path() / "file";
    testing::plant(plainFile, "x");

    struct Row {
        const char* name;
        fs::path path;
        std::function<void()> prepare, undo;
        BridgeCase expected;
    };
    // Rows with prepare spoil the folder's mode and undo puts 0700 back. 01700 gives group and
    // others nothing, yet is refused, so the mode has to match exactly and not just be private.
    const Row rows[] = {
        {"missing folder", tmp_.path() / "absent", {}, {}, BridgeCase::directoryMissing},
        {"missing parent", tmp_.path() / "absent" / "devices", {}, {}, BridgeCase::directoryMissing},
        {"mode 0755", devices_, [&] { ::chmod(devices_.c_str(), 0755); }, [&] { ::chmod(devices_.c_str(), 0700); },
         BridgeCase::directoryUntrusted},
        {"sticky bit", devices_, [&] { ::chmod(devices_.c_str(), 01700); }, [&] { ::chmod(devices_.c_str(), 0700); },
         BridgeCase::directoryUntrusted},
        {"link to a good folder", link, {}, {}, BridgeCase::directoryUntrusted},
        {"not a folder", plainFile, {}, {}, BridgeCase::directoryUntrusted},
    };
    for (const auto& row : rows) {
        // Rows that need no preparation hold an empty std::function, and calling one would throw,
        // hence the test first.
        if (row.prepare) row.prepare();
        EXPECT_EQ(failureOf([&] { BridgeStatusStore::write(BridgeStatus{}, row.path); }),
                  BridgeStatusFailure(row.expected))
            << row.name;
        // Undone before the folder is compared, so that the state is read under the mode it had at
        // the start and the next row begins from a good folder.
        if (row.undo) row.undo();
        EXPECT_EQ(folderState(devices_), before) << row.name;
    }

    if (::geteuid() == 0) {
        // Only root can hand the folder to another user.
        ASSERT_EQ(::chown(devices_.c_str(), testing::nobodyID, testing::nobodyID), 0);
        EXPECT_EQ(failureOf([&] { BridgeStatusStore::write(BridgeStatus{}, devices_); }),
                  BridgeStatusFailure(BridgeCase::directoryUntrusted));
        // Given back to root before the comparison, so that the folder again has the owner it had
        // when before was taken.
        ASSERT_EQ(::chown(devices_.c_str(), 0, 0), 0);
        EXPECT_EQ(folderState(devices_), before);
    }
}

TEST_F(BridgeStatusStoreTest, AFailedRenameRemovesTheTemporaryFile) {
    // A non-empty folder in the file's place cannot be renamed over.
    fs::create_directory(statusPath());
    testing::plant(statusPath() / "keep", "x");
    const auto before = folderState(devices_);
    // Renaming a file onto a folder fails with EISDIR. The number is part of the message and
    // messages take part in equality, so this pins the step that failed as well as the kind of
    // failure.
    EXPECT_EQ(failureOf([&] { BridgeStatusStore::write(knownStatus(), devices_); }),
              BridgeStatusFailure::io("无法发布状态文件（errno " + std::to_string(EISDIR) + "）"));
    EXPECT_EQ(folderState(devices_), before);
}

TEST(BridgeStatusFailure, Texts) {
    // io wraps the given detail between a fixed opening and a closing full stop, so details are
    // passed without their own punctuation.
    EXPECT_STREQ(BridgeStatusFailure::io("无法同步临时文件").what(), "写入无线桥状态失败：无法同步临时文件。");
    EXPECT_STREQ(BridgeStatusFailure(BridgeCase::directoryMissing).what(), "无线桥状态目录不存在。");
    EXPECT_STREQ(BridgeStatusFailure(BridgeCase::directoryUntrusted).what(), "无线桥状态目录不安全，已拒绝写入。");
    EXPECT_NE(BridgeStatusFailure::io("a"), BridgeStatusFailure::io("b"));
}

TEST(BridgeStatus, EncodesEdgeValuesAsGiven) {
    BridgeStatus empty{.pid = -1, .bridgeRevision = 7, .registry = "macMismatch", .updatedAt = "t"};
    // Keys come out in alphabetical order, not in the order of the fields, and an empty services
    // map is written as {} rather than left out.
    EXPECT_EQ(empty.encoded(),
              R"({"bridgeRevision":7,"pid":-1,"registry":"macMismatch","services":{},"updatedAt":"t"})");

    const BridgeStatus::Listener closed{"closed", 0, 0};
    empty.services["relay"] = {closed, closed};
    EXPECT_EQ(empty.encoded(),
              R"({"bridgeRevision":7,"pid":-1,"registry":"macMismatch","services":{"relay":{"device":)"
              R"({"credentials":0,"expected":0,"state":"closed"},"legacy":{"credentials":0,"expected":0,)"
              R"("state":"closed"}}},"updatedAt":"t"})");
    EXPECT_EQ(BridgeStatus::decode(empty.encoded()), empty);
}

TEST(BridgeStatus, DecodingRequiresEveryKeyWithItsType) {
    const Json good = json::parse(knownStatus().encoded());
    // Applies one change to a fresh copy, so changes never add up. Only a DecodeError counts as a
    // refusal; another exception escapes and fails the test.
    const auto refused = [&](const std::function<void(Json&)>& change) {
        Json j = good;
        change(j);
        try {
            BridgeStatus::decode(j.dump());
        } catch (const DecodeError&) {
            return true;
        }
        return false;
    };
    // The control: without a change the JSON decodes, so the refusals below come from the changes
    // themselves.
    EXPECT_FALSE(refused([](Json&) {}));
    for (const char* key : {"bridgeRevision", "pid", "registry", "services", "updatedAt"})
        EXPECT_TRUE(refused([&](Json& j) { j.erase(key); })) << key;
    EXPECT_TRUE(refused([](Json& j) { j["services"]["relay"].erase("device"); }));
    EXPECT_TRUE(refused([](Json& j) { j["services"]["relay"]["legacy"].erase("credentials"); }));
    EXPECT_TRUE(refused([](Json& j) { j["updatedAt"] = nullptr; }));
    // 2147483648 is 2^31, one more than a 32-bit int holds. It must be refused, not wrapped to a
    // negative pid; likewise 1.5 below must not be cut to 1.
    EXPECT_TRUE(refused([](Json& j) { j["pid"] = 2147483648LL; }));
    EXPECT_TRUE(refused([](Json& j) { j["services"]["relay"]["legacy"]["expected"] = 1.5; }));
    EXPECT_TRUE(refused([](Json& j) { j["services"]["relay"]["legacy"]["state"] = 3; }));
}

}  // namespace
}  // namespace zd::shared

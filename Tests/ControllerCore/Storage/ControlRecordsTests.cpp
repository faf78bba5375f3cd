/*
 * Pins how control requests are validated, encoded and decoded, how responses round-trip, and how
 * request files are picked up from the spool folder. A request file passes through two stages:
 * ControlSpool::readRequest checks the file and decodes its body, then validate judges age,
 * command, identifiers and confirmations against a given time. The stages fail differently, with
 * FileError or DecodeError from the first and ControllerFailure from the second, and the helpers
 * here turn those failures into values that tests can compare. The shared fixed time keeps
 * validation independent of the clock.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ControllerCore/Storage/ControlRecords.hpp"
#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Support/Text.hpp"

namespace zd::core {
namespace {

namespace fs = std::filesystem;

// A fixed time for both createdAt and validate, so that results at the edges of the age window do
// not depend on how long the test takes.
const Date recordsNow{800000000};
const std::string target = "A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF";
const Uuid someUuid = *Uuid::parse("11111111-2222-4333-8444-555555555555");

// Turns the outcome into text so that success and failure fit in one expected column. An exception
// of another type is not caught and fails the test.
std::string codeOf(const ControlRequest& r) {
    try {
        r.validate(recordsNow);
        return "passes";
    } catch (const ControllerFailure& f) {
        return f.codeText();
    }
}

// Rows fill these fields by position, so adding or moving a field shifts the meaning of each row
// in the table below.
struct Case {
    const char* name;
    std::string command;
    // Seconds before recordsNow; a negative age is a request dated in the future.
    double age = 0;
    bool confirmSleep = false;
    // Has three states, because a missing key and an explicit false are separate cases even though
    // both refuse the recovery test.
    std::optional<bool> confirmRecoveryTest;
    std::optional<std::string> generation;
    std::optional<Uuid> ipadRequest;
    std::optional<std::string> target;
    std::string expected;
};

TEST(ControlRequest, ValidationInItsOrder) {
    // The same identifier as target in lower case, used to show that letter case does not matter
    // for a generation or a target.
    const std::string lower = "a0b1c2d3-e4f5-4607-8899-aabbccddeeff";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Rows that break two rules fix the order of the checks: the request that is both stale and
    // unknown must report STALE_REQUEST, and a sleep request with a target and no confirmation
    // must report INVALID_TARGET. The age window is open at 30 s and closed at 5 s ahead: 29.9
    // passes and 30 does not, -5 passes and -5.1 does not. NaN compares false with any bound, so
    // it needs its own row. The target starting with a full-width letter has 36 characters but 38
    // UTF-8 bytes.
    const std::vector<Case> cases{
        // 1. Age.
        {"29.9 s old", "status", 29.9, {}, {}, {}, {}, {}, "passes"},
        {"30 s old", "status", 30, {}, {}, {}, {}, {}, "STALE_REQUEST"},
        {"5 s ahead", "status", -5, {}, {}, {}, {}, {}, "passes"},
        {"5.1 s ahead", "status", -5.1, {}, {}, {}, {}, {}, "STALE_REQUEST"},
        {"age not a number", "status", nan, {}, {}, {}, {}, {}, "STALE_REQUEST"},
        {"stale and unknown", "Mac", 30, {}, {}, {}, {}, {}, "STALE_REQUEST"},
        // 2. Command.
        {"capital M", "Mac", 0, {}, {}, {}, {}, {}, "UNKNOWN_COMMAND"},
        {"upper case", "STATUS", 0, {}, {}, {}, {}, {}, "UNKNOWN_COMMAND"},
        {"padded", "mac ", 0, {}, {}, {}, {}, {}, "UNKNOWN_COMMAND"},
        {"empty", "", 0, {}, {}, {}, {}, {}, "UNKNOWN_COMMAND"},
        // 3. Generation.
        {"initial with target", "ipad", 0, {}, {}, "initial", {}, target, "passes"},
        {"uuid generation", "release-ipad", 0, {}, {}, lower, {}, target, "passes"},
        {"Initial", "ipad", 0, {}, {}, "Initial", {}, target, "INVALID_GENERATION"},
        {"generation word", "ipad", 0, {}, {}, "first", {}, target, "INVALID_GENERATION"},
        {"generation on mac", "mac", 0, {}, {}, "initial", {}, target, "INVALID_GENERATION"},
        {"generation before request id", "status", 0, {}, {}, "initial", someUuid, {}, "INVALID_GENERATION"},
        // 4. iPad request identifier.
        {"request id on release", "release-ipad", 0, {}, {}, {}, someUuid, target, "INVALID_REQUEST"},
        {"request id on ipad", "ipad", 0, {}, {}, {}, someUuid, target, "INVALID_REQUEST"},
        {"enter-sidecar complete", "enter-sidecar", 0, {}, {}, "initial", someUuid, target, "passes"},
        // 5. Target.
        {"lower-case target", "ipad", 0, {}, {}, {}, {}, lower, "passes"},
        {"target without hyphens", "ipad", 0, {}, {}, {}, {}, "A0B1C2D3E4F546078899AABBCCDDEEFF", "INVALID_TARGET"},
        {"target in braces", "ipad", 0, {}, {}, {}, {}, "{" + target + "}", "INVALID_TARGET"},
        {"36 characters, more bytes", "ipad", 0, {}, {}, {}, {}, "Ａ" + target.substr(1), "INVALID_TARGET"},
        {"target on status", "status", 0, {}, {}, {}, {}, target, "INVALID_TARGET"},
        {"target before confirmation", "sleep", 0, false, {}, {}, {}, target, "INVALID_TARGET"},
        {"target only", "ipad", 0, {}, {}, {}, {}, target, "passes"},
        {"no target fields", "ipad", 0, {}, {}, {}, {}, {}, "passes"},
        // 6. Target required.
        {"generation without target", "ipad", 0, {}, {}, "initial", {}, {}, "TARGET_REQUIRED"},
        {"request id without target", "enter-sidecar", 0, {}, {}, {}, someUuid, {}, "TARGET_REQUIRED"},
        // 7. and 8. Confirmations.
        {"sleep unconfirmed", "sleep", 0, false, {}, {}, {}, {}, "SLEEP_CONFIRMATION_REQUIRED"},
        {"sleep confirmed", "sleep", 0, true, {}, {}, {}, {}, "passes"},
        {"confirmation ignored elsewhere", "mac", 0, true, false, {}, {}, {}, "passes"},
        {"recovery test without key", "test-ipad-recovery", 0, {}, {}, {}, {}, {}, "RECOVERY_CONFIRMATION_REQUIRED"},
        {"recovery test false", "test-ipad-recovery", 0, {}, false, {}, {}, {}, "RECOVERY_CONFIRMATION_REQUIRED"},
        {"recovery test true", "test-ipad-recovery", 0, {}, true, {}, {}, {}, "passes"},
    };
    for (const auto& c : cases) {
        // The id stays fixed, while the other values are placeholders replaced below. Decoding
        // accepts the empty command, since judging the command is left to validate.
        auto r = ControlRequest::fromJson(json::parse(R"({"id":"11111111-2222-4333-8444-555555555555",
            "createdAt":0,"command":"","confirmSleep":false})"));
        // Age 30 gives createdAt 799999970, and age -5 gives 800000005.
        r.createdAt = recordsNow.adding(-c.age);
        r.command = c.command;
        r.confirmSleep = c.confirmSleep;
        r.confirmRecoveryTest = c.confirmRecoveryTest;
        r.ownershipGeneration = c.generation;
        r.ipadRequestID = c.ipadRequest;
        r.sidecarTargetID = c.target;
        EXPECT_EQ(codeOf(r), c.expected) << c.name;
    }
}

TEST(ControlRequest, EveryCommandOfTheListIsKnown) {
    EXPECT_EQ(controlCommands.size(), 17u);
    // A set drops duplicates, so an equal count proves that the names are distinct.
    EXPECT_EQ(std::set<std::string_view>(controlCommands.begin(), controlCommands.end()).size(), 17u);
    for (const auto command : controlCommands) {
        // Both confirmations are true so that sleep and test-ipad-recovery pass as well; with no
        // target fields set, the remaining commands need nothing more.
        ControlRequest r(std::string(command), true, true, recordsNow);
        EXPECT_EQ(codeOf(r), "passes") << command;
        // These three commands may carry a target. The validation table shows the other side:
        // status with a target gives INVALID_TARGET.
        EXPECT_EQ(isIPadTargetCommand(command),
                  command == "ipad" || command == "enter-sidecar" || command == "release-ipad");
    }
}

TEST(ControlRequest, NewRequestAndItsJson) {
    // Same arguments and same time, so the identifier is what tells the two requests apart.
    const ControlRequest a("mac", false, false, recordsNow), b("mac", false, false, recordsNow);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.confirmRecoveryTest, false);
    // Without a date argument the request is stamped with the current time; the 5 s tolerance
    // allows for a slow run.
    EXPECT_LT(std::abs(ControlRequest("mac", false, false).createdAt.since(Date::now())), 5.0);
    // The unset generation, iPad request and target are left out of the JSON, while
    // confirmRecoveryTest is written because the constructor set it to false.
    const auto j = a.toJson();
    EXPECT_EQ(j, json::parse(R"({"id":")" + a.id.string() + R"(","createdAt":800000000,"command":"mac",
        "confirmSleep":false,"confirmRecoveryTest":false})"));

    auto full = a;
    full.command = "enter-sidecar";
    full.ownershipGeneration = "initial";
    full.ipadRequestID = someUuid;
    full.sidecarTargetID = target;
    EXPECT_EQ(ControlRequest::fromJson(json::parse(json::dumpPretty(full.toJson()))), full);

    // Reading is lenient in four ways: a lower-case id is accepted and written back in upper case,
    // null for an optional field counts as unset, absent optional keys are fine, and the unknown
    // key "extra" is ignored.
    const auto read = ControlRequest::fromJson(json::parse(R"({"id":"a0b1c2d3-e4f5-4607-8899-aabbccddeeff",
        "createdAt":1.5,"command":"status","confirmSleep":true,"confirmRecoveryTest":null,
        "ipadRequestID":"11111111-2222-4333-8444-555555555555","extra":[1]})"));
    EXPECT_EQ(read.id.string(), target);
    EXPECT_EQ(read.createdAt, Date{1.5});
    EXPECT_EQ(read.confirmRecoveryTest, std::nullopt);
    EXPECT_EQ(read.toJson()["ipadRequestID"], "11111111-2222-4333-8444-555555555555");
}

TEST(ControlRequest, BadFieldsDoNotDecode) {
    const auto good = json::parse(R"({"id":"11111111-2222-4333-8444-555555555555","createdAt":1,
        "command":"mac","confirmSleep":false})");
    // The base object must decode, otherwise the refusals below would prove nothing about the one
    // field that each of them changes.
    EXPECT_NO_THROW(ControlRequest::fromJson(good));
    for (const char* key : {"id", "createdAt", "command", "confirmSleep"}) {
        auto j = good;
        j.erase(key);
        EXPECT_THROW(ControlRequest::fromJson(j), DecodeError) << key;
    }
    // Values are not converted between types: "1" is no number, 1 is no boolean, and an identifier
    // without hyphens is no identifier. Null is refused for the required command, unlike for the
    // optional confirmRecoveryTest above.
    const std::vector<std::pair<const char*, Json>> wrong{
        {"id", "not-a-uuid"},       {"id", "11111111222243338444555555555555"},
        {"createdAt", "1"},         {"command", 1},
        {"confirmSleep", "true"},   {"confirmSleep", 1},
        {"confirmRecoveryTest", 1}, {"ownershipGeneration", 5},
        {"ipadRequestID", "x"},     {"sidecarTargetID", true},
        {"command", nullptr},
    };
    for (const auto& [key, value] : wrong) {
        auto j = good;
        j[key] = value;
        EXPECT_THROW(ControlRequest::fromJson(j), DecodeError) << key << "=" << value.dump();
    }
    EXPECT_THROW(ControlRequest::fromJson(json::parse("[]")), DecodeError);
}

// Fixed dates make each call return the same content, so tests can call it again to get the
// expected value.
ConnectionSnapshot someSnapshot() {
    return ConnectionSnapshot(LinkState::connected, LinkState::disconnected, true, true, Date{10},
                              UniversalControlBasics(Date{9}, true, true));
}

TEST(ControlResponse, WithoutAFailureCarriesOnlyTheBaseKeys) {
    const ControlResponse r(true, false, "已切换", false, someSnapshot());
    const auto j = r.toJson();
    std::set<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.insert(it.key());
    // Exact equality also catches an optional key that is written when its field is unset. The
    // search for "null" below extends this to nested objects.
    EXPECT_EQ(keys, (std::set<std::string>{"busy", "demo", "message", "snapshot", "success"}));
    EXPECT_EQ(json::dumpPretty(j).find("null"), std::string::npos);
    EXPECT_EQ(j["snapshot"], someSnapshot().toJson());
}

// Fills all ten optional fields, so that together with the five base keys the object has 15. A new
// optional field has to be set here too, or the round trip does not cover it.
TEST(ControlResponse, EveryOptionalBlockRoundTrips) {
    ControlResponse r(false, true, "失败", true, someSnapshot(),
                      ControllerFailure::reported("BUSY", "控制器正在操作或配置中", "稍后"));
    r.events = std::vector<Event>{Event(someUuid, Date{4}, "开始"), Event("结束", Date{5})};
    WakeRecoveryStatus status;
    status.mode = DriftMode::mac;
    status.unlockDisplay = UnlockDisplayStatus();
    r.wakeRecovery = status;
    r.accessibilityAuthorized = false;
    ConnectionEnvironment env(Date{3});
    env.wifiOn = true;
    r.connectionReport = ConnectionReport(env);
    r.loginItemStatus = "已开启";
    r.displayHotKeyStatus = "快捷键可用";
    r.deviceReleased = true;
    r.releasedCurrentSidecar = false;
    r.sidecarTargets = std::vector<Device>{{target, "iPad"}};

    const auto j = r.toJson();
    EXPECT_EQ(j.size(), 15u);
    const auto back = ControlResponse::fromJson(json::parse(json::dumpPretty(j)));
    // Comparing the JSON covers all the fields at once; the checks after it look at the decoded
    // values themselves.
    EXPECT_EQ(back.toJson(), j);
    EXPECT_EQ(back.failure->codeText(), "BUSY");
    EXPECT_EQ(back.connectionReport, r.connectionReport);
    EXPECT_EQ(back.wakeRecovery, r.wakeRecovery);
    EXPECT_EQ(back.sidecarTargets, r.sidecarTargets);
    EXPECT_EQ(back.events->at(0).id, someUuid);

    // Each block alone.
    for (auto it = j.begin(); it != j.end(); ++it) {
        // The base keys are required, so removing or nulling them is left to the test of bad
        // fields.
        if (it.key() == "success" || it.key() == "demo" || it.key() == "message" || it.key() == "busy" ||
            it.key() == "snapshot")
            continue;
        // Starting from a bare response shows that no optional block depends on another one being
        // present.
        auto base = ControlResponse(true, false, "m", false, someSnapshot()).toJson();
        base[it.key()] = it.value();
        EXPECT_EQ(ControlResponse::fromJson(base).toJson(), base) << it.key();
        // Null reads as absent, and encoding then drops the key, which leaves the five base keys.
        base[it.key()] = nullptr;
        EXPECT_EQ(ControlResponse::fromJson(base).toJson().size(), 5u) << it.key();
    }
}

TEST(ControlResponse, BadFieldsDoNotDecode) {
    const auto good = ControlResponse(true, false, "m", false, someSnapshot()).toJson();
    for (const char* key : {"success", "demo", "message", "busy", "snapshot"}) {
        auto j = good;
        j.erase(key);
        EXPECT_THROW(ControlResponse::fromJson(j), DecodeError) << key;
    }
    // An error inside a nested block fails the whole response; the block is not quietly dropped,
    // even though it is optional.
    const std::vector<std::pair<const char*, Json>> wrong{
        {"success", "true"},
        {"failure", json::parse(R"({"code":"C","message":"M"})")},
        {"events", json::parse(R"([{"id":"x","time":1,"message":"m"}])")},
        {"wakeRecovery", json::parse(R"({"state":"idle"})")},
        {"connectionReport", json::parse(R"({"conditions":[]})")},
        {"sidecarTargets", json::parse(R"([{"id":"a"}])")},
        {"deviceReleased", 1},
    };
    for (const auto& [key, value] : wrong) {
        auto j = good;
        j[key] = value;
        EXPECT_THROW(ControlResponse::fromJson(j), DecodeError) << key;
    }
}

class ControlSpoolFiles : public ::testing::Test {
protected:
    files::TemporaryDirectory tmp_ = files::TemporaryDirectory::create("zendrift-test-");
    // The folder does not exist at first; the first write below it creates it.
    fs::path root() const { return tmp_.path() / "root"; }

    // Writes the request the way the command-line tool does, under the given name.
    fs::path place(const ControlRequest& r, const std::string& name) {
        const auto path = ControlSpool::requestsFolder(root()) / name;
        ControllerStorage::write(r, path);
        return path;
    }
    // Returns a call to be run later, inside fileFailure. It copies the name but keeps a pointer
    // to the fixture, and it opens the folder anew on each run, so the folder must exist by then.
    std::function<void()> reading(const std::string& name) {
        return [this, name] {
            const auto dir = files::Directory::open(ControlSpool::requestsFolder(root()));
            (void)ControlSpool::readRequest(dir, name);
        };
    }
    // Gives the kind of the FileError, or nullopt if the call returned normally. Other exceptions
    // pass through, so a decoding error cannot be mistaken for a file failure.
    static std::optional<FileError::Kind> fileFailure(const std::function<void()>& f) {
        try {
            f();
        } catch (const FileError& e) {
            return e.kind();
        }
        return std::nullopt;
    }
};

TEST_F(ControlSpoolFiles, NamesAndFolders) {
    EXPECT_EQ(ControlSpool::requestsFolder("/r"), fs::path("/r/requests"));
    EXPECT_EQ(ControlSpool::responsesFolder("/r"), fs::path("/r/responses"));
    // The name uses the upper-case form of the identifier, whatever case it was parsed from.
    EXPECT_EQ(ControlSpool::fileName(*Uuid::parse("a0b1c2d3-e4f5-4607-8899-aabbccddeeff")), target + ".json");
}

TEST_F(ControlSpoolFiles, TakesOnlyARegularSmallFileNamedByItsIdentifier) {
    ControlRequest r("status", false, false, recordsNow);
    const auto name = ControlSpool::fileName(r.id);
    place(r, name);
    const auto dir = files::Directory::open(ControlSpool::requestsFolder(root()));
    EXPECT_EQ(ControlSpool::readRequest(dir, name), r);
    EXPECT_TRUE(fs::exists(dir.pathOf(name)));  // reading takes nothing away

    // The body still holds the matching identifier, and just the letter case of the name differs.
    // Names are compared exactly, so one request cannot be read under two spellings.
    const std::string lowerName = zd::text::asciiLowercase(name);
    place(r, lowerName);
    EXPECT_EQ(fileFailure(reading(lowerName)), FileError::Kind::invalidName);
    // Here the name is well formed but belongs to another identifier than the one in the body.
    place(r, ControlSpool::fileName(someUuid));
    EXPECT_EQ(fileFailure(reading(ControlSpool::fileName(someUuid))), FileError::Kind::invalidName);

    const auto linkName = ControlSpool::fileName(Uuid::random());
    // The link points to a valid request under a name that does not match it. The expected kind is
    // symbolicLink, not invalidName, so the link is refused before the body's identifier is
    // compared.
    fs::create_symlink(dir.pathOf(name), dir.pathOf(linkName));
    EXPECT_EQ(fileFailure(reading(linkName)), FileError::Kind::symbolicLink);
    const auto folderName = ControlSpool::fileName(Uuid::random());
    fs::create_directory(dir.pathOf(folderName));
    EXPECT_EQ(fileFailure(reading(folderName)), FileError::Kind::notRegularFile);
    const auto fifoName = ControlSpool::fileName(Uuid::random());
    // Opening a FIFO for reading normally blocks until a writer appears, so this case also shows
    // that reading does not wait.
    ASSERT_EQ(::mkfifo(dir.pathOf(fifoName).c_str(), 0600), 0);
    EXPECT_EQ(fileFailure(reading(fifoName)), FileError::Kind::notRegularFile);
    EXPECT_EQ(fileFailure(reading(ControlSpool::fileName(Uuid::random()))), FileError::Kind::notFound);
}

TEST_F(ControlSpoolFiles, SizeLimitIsBelow8192Bytes) {
    // The limit itself is already too large: requestSizeLimit - 1 bytes are read, requestSizeLimit
    // bytes are refused.
    for (const std::size_t size : {ControlSpool::requestSizeLimit - 1, ControlSpool::requestSizeLimit}) {
        ControlRequest r("status", false, false, recordsNow);
        const auto name = ControlSpool::fileName(r.id);
        auto text = json::dumpCompact(r.toJson());
        // Resizing would cut the text if it were longer than the limit; a status request is short,
        // so this pads it.
        text.resize(size, ' ');  // white space after the object still decodes
        files::ensureDirectory(ControlSpool::requestsFolder(root())).writeAtomic(name, text);
        const auto failure = fileFailure(reading(name));
        if (size < ControlSpool::requestSizeLimit)
            EXPECT_EQ(failure, std::nullopt);
        else
            EXPECT_EQ(failure, FileError::Kind::tooLarge);
    }
}

TEST_F(ControlSpoolFiles, BadBodiesAreRefusedNeverServed) {
    const auto dir = files::ensureDirectory(ControlSpool::requestsFolder(root()));
    const std::string id = "11111111-2222-4333-8444-555555555555";
    // The name matches the identifier in the body, so a refusal comes from the content and not
    // from the name.
    const auto name = id + ".json";
    // The rest argument follows the closing quote of the command, so it must be empty or start
    // with a comma. createdAt equals the time given to validate, which lets the last case get past
    // the age check to the command check.
    const auto body = [&](const std::string& command, const std::string& rest) {
        return R"({"id":")" + id + R"(","createdAt":)" + std::to_string(recordsNow.sinceReference) + R"(,"command":")" +
               command + "\"" + rest + "}";
    };
    // Undecodable: the decoder's error.
    for (const std::string& bad : {body("mac", ""), body("mac", R"(,"confirmSleep":"no")"),
                                   std::string(R"({"id":")" + id + R"(","command":"mac","confirmSleep":false})"),
                                   // Taken by its last value, this status request would put the Mac to sleep.
                                   body("status", R"(,"confirmSleep":true,"command":"sleep")"),
                                   std::string("{\"id\":"), std::string()}) {
        // Each body replaces the previous one under the same name. The list covers a missing key,
        // a wrong type, a missing date, a repeated key, a cut-off object and an empty file.
        dir.writeAtomic(name, bad);
        EXPECT_THROW(ControlSpool::readRequest(dir, name), DecodeError) << bad;
    }
    // Decodes, and validation refuses the command in another letter case.
    dir.writeAtomic(name, body("MAC", R"(,"confirmSleep":false)"));
    // Reading succeeds here because it does not judge the command, so a caller has to run validate
    // before acting on a request.
    const auto request = ControlSpool::readRequest(dir, name);
    try {
        request.validate(recordsNow);
        ADD_FAILURE() << "served";
    } catch (const ControllerFailure& f) {
        EXPECT_EQ(f.codeText(), "UNKNOWN_COMMAND");
    }
}

}  // namespace
}  // namespace zd::core

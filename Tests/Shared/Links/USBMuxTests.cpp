/*
 * Exercises the usbmuxd client from the bottom up: identifier text, the device list taken from a
 * property list, then whole exchanges over a socket with a fake service. The service tests share a
 * fixture whose fake lists a mix of usable and unusable devices and leads connections to an echo
 * server. Tests that look for leaks take a snapshot of the open descriptors, make the call, wait
 * for the fake to go idle and only then compare. The remaining tests need no service: they use
 * unusable socket paths and a plain pipe.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <variant>

#include "Shared/Links/USBMux.hpp"
#include "Tests/Fixtures/FakeUsbmuxd.hpp"
#include "Tests/Shared/Expect.hpp"

namespace zd::shared {
namespace {

using testing::caseThrown;
using zd::testing::FakeUsbmuxd;
using zd::testing::LoopbackEchoServer;
using zd::testing::MuxHeader;
using zd::testing::muxPacket;
using zd::testing::openDescriptors;
using zd::testing::openedSince;

// The two accepted spellings, 8 + 16 digits with a hyphen and 24 digits without. Results are
// expected to keep the spelling the service sent.
const std::string serialA = "00008103-001A2B3C4D5E6F70";
const std::string serialB = "ABCDEF0123456789ABCDEF01";

std::string plistXml(std::string_view inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + std::string(inner) + "</plist>";
}

// Hyphens may stand anywhere and do not count; what is left must be exactly 24 hex digits in
// either case. The fourth entry has 12 + 12 digits between its hyphens and passes, while 23 digits
// and a blank fail, as nothing is trimmed.
TEST(USBMuxIdentifiers, ValidIDNormalisesHyphensAndCase) {
    struct Case {
        std::string id;
        bool valid;
    } cases[] = {
        {"00008103-001A2B3C4D5E6F70", true},  // 8 digits, a hyphen and 16 digits
        {"abcdef0123456789abcdef01", true},   // lower case passes
        {"ABCDEF0123456789ABCDEF01", true},
        {"-ABCDEF012345-6789ABCDEF01-", true},
        {"0123456789abcdef0123456789abcdef01234567", false},  // 40 digits
        {"ABCDEF0123456789ABCDEF0G", false},                  // one letter beyond F
        {"ABCDEF0123456789ABCDEF0", false},
        {"", false},
        {"ABCDEF0123456789ABCDEF0 ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(USBMux::validID(c.id), c.valid) << c.id;
    // Normalising does not validate: these 14 digits are far too few for an identifier and still
    // come back joined and in upper case.
    EXPECT_EQ(USBMux::normalized("00008103-001a2b"), "00008103001A2B");
}

TEST(USBMuxIdentifiers, LabelShowsTheLastSixCharactersUnnormalised) {
    EXPECT_EQ((USBDevice{"00008103-001A2B3C4D5E6F70", 1}.label()), "USB 设备 · 5E6F70");
    // The hyphen takes one of the six places, which shows that the label is cut from the
    // identifier as it stands.
    EXPECT_EQ((USBDevice{"00008103-001A2B3C4D5E-F70", 1}.label()), "USB 设备 · 5E-F70");
    EXPECT_EQ((USBDevice{"ABC", 1}.label()), "USB 设备 · ABC");
}

TEST(USBMuxIdentifiers, DeviceJsonFormHasTheTwoKeys) {
    const USBDevice device{serialA, 7};
    EXPECT_EQ(device.toJson(), (Json{{"id", serialA}, {"deviceID", 7}}));
    EXPECT_EQ(USBDevice::fromJson(device.toJson()), device);
    // Neither a missing number nor one written as text is filled in or converted; both are
    // decoding errors.
    EXPECT_THROW(USBDevice::fromJson(Json{{"id", serialA}}), DecodeError);
    EXPECT_THROW(USBDevice::fromJson(Json{{"id", serialA}, {"deviceID", "7"}}), DecodeError);
}

// The device number is passed as a whole XML element, so that a case can also give it the wrong
// type.
std::string entry(std::string_view deviceID, std::string_view properties) {
    return "<dict><key>DeviceID</key>" + std::string(deviceID) + "<key>Properties</key>" + std::string(properties) +
           "</dict>";
}
std::string properties(std::string_view type, std::string_view serial) {
    return "<dict><key>ConnectionType</key><string>" + std::string(type) + "</string><key>SerialNumber</key><string>" +
           std::string(serial) + "</string></dict>";
}

TEST(USBMuxDevices, EntriesFailingAnyCheckAreSkippedInOrder) {
    // Shared by the entries whose fault lies in the device number, so that nothing else can be the
    // reason they are dropped.
    const auto good = properties("USB", serialA);
    const std::string list = entry("<integer>5</integer>", good) +                               // kept
                             entry("<integer>0</integer>", good) +                               // device number 0
                             entry("<integer>-3</integer>", good) +                              // negative
                             entry("<string>9</string>", good) +                                 // not an integer
                             entry("<integer>6</integer>", properties("Network", serialA)) +     // not USB
                             entry("<integer>7</integer>", properties("usb", serialA)) +         // exact text only
                             entry("<integer>8</integer>", properties("USB", "not-a-serial")) +  // fails validID
                             entry("<integer>9</integer>", "<array/>") +                // properties not a dictionary
                             entry("<integer>18446744073709551615</integer>", good) +   // beyond a signed integer
                             "<dict><key>DeviceID</key><integer>10</integer></dict>" +  // no properties
                             "<string>stray</string>" +
                             entry("<integer>12</integer>", properties(std::string("US\0B", 4), serialA)) +  // a NUL in the text
                             entry("<integer>13</integer>", properties("USB", serialA + std::string(1, '\0'))) +
                             entry("<integer>11</integer>", properties("USB", serialB));  // kept
    // The texts with a NUL inside must survive parsing in full. Cut at the NUL, the serial number
    // of device 13 would look like a valid one and the entry would be kept.
    const auto reply = PropertyList::fromXml(plistXml("<dict><key>DeviceList</key><array>" + list + "</array></dict>"));
    // The kept entries are the first and the last, so a bad entry is passed over without ending
    // the walk.
    EXPECT_EQ(USBMux::devices(reply), (std::vector<USBDevice>{{serialA, 5}, {serialB, 11}}));

    // A missing DeviceList, or one that is not an array, gives no devices and no error at this
    // level.
    for (const auto* body : {"<dict/>", "<dict><key>DeviceList</key><dict/></dict>",
                             "<dict><key>DeviceList</key><string>x</string></dict>"})
        EXPECT_TRUE(USBMux::devices(PropertyList::fromXml(plistXml(body))).empty()) << body;
}

class USBMuxService : public ::testing::Test {
protected:
    void SetUp() override {
        // Only numbers 3 and 6 can be listed: 4 is attached over the network and "bad" is no
        // identifier. serialB appears twice, so it is the connection type that decides between 4
        // and 6.
        fake.setDevices({{serialA, 3}, {serialB, 4, "Network"}, {"bad", 5}, {serialB, 6}});
        fake.setConnectTarget(echo.port());
    }
    // Declared before the fake, so it outlives it and the connect target stays valid for as long
    // as the fake runs.
    LoopbackEchoServer echo;
    FakeUsbmuxd fake;
};

TEST_F(USBMuxService, ListsUSBDevicesWithTheCommonKeys) {
    // Taken after SetUp, so the descriptors the fixture already holds do not count as leaks.
    const auto before = openDescriptors();
    EXPECT_EQ(USBMux::list(fake.socketPath()), (std::vector<USBDevice>{{serialA, 3}, {serialB, 6}}));
    EXPECT_TRUE(fake.waitIdle());
    EXPECT_EQ(openedSince(before), std::vector<std::string>{});
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].messageType, "ListDevices");
    EXPECT_EQ(requests[0].progName, "zendrift-usb");
    EXPECT_EQ(requests[0].clientVersion, "Zendrift USB 0.2");
    EXPECT_EQ(requests[0].libUSBMuxVersion, 3);
    // The field before the first blank is the length, which changes with the body; only the fixed
    // fields after it are compared.
    EXPECT_EQ(requests[0].header.substr(requests[0].header.find(' ')), " 1 8 1");
}

// Returns void because ASSERT_EQ needs that; a failed send therefore leaves only this helper, not
// the calling test.
void expectEcho(int fd) {
    const std::string ping = "ping through usbmuxd";
    // MSG_NOSIGNAL turns a closed peer into a failed send, where SIGPIPE would end the whole test
    // program.
    ASSERT_EQ(::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
    EXPECT_EQ(stringFrom(USBMux::readExact(fd, ping.size())), ping);
}

TEST_F(USBMuxService, ConnectsToTheDevicePortWithItsBytesSwapped) {
    // After a successful connect the same socket carries the device's raw bytes, and the caller
    // owns the descriptor and has to close it.
    const int fd = USBMux::connectDevice(3, USBMux::defaultPort, fake.socketPath());
    expectEcho(fd);
    ::close(fd);
    const int other = USBMux::connectDevice(6, 52092, fake.socketPath());
    expectEcho(other);
    ::close(other);
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].messageType, "Connect");
    EXPECT_EQ(requests[0].deviceID, 3);
    // 51988 is 0xCB14; with its two bytes swapped it becomes 0x14CB, which is 5323.
    EXPECT_EQ(requests[0].portNumber, 5323);    // 51988 in network byte order
    EXPECT_EQ(requests[1].portNumber, 0x7CCB);  // 52092 is 0xCB7C
    EXPECT_EQ(requests[1].progName, "zendrift-usb");
}

using MuxOutcome = std::variant<std::monostate, MuxErrorCase, PropertyListError>;

// Runs a call, returning what it threw (nothing, a MuxError case, or a property-list error) and
// closing any descriptor it returned.
MuxOutcome outcomeOf(const std::function<void()>& call) {
    // Any other exception passes through and fails the test, rather than being counted as one of
    // the known outcomes.
    try {
        call();
    } catch (const USBMux::MuxError& e) {
        return e.kind();
    } catch (const PropertyListError& e) {
        return e;
    }
    return std::monostate{};
}

// Gives the words used in the table's expected column, so that a mismatch prints readable text.
std::string describe(const MuxOutcome& o) {
    if (std::holds_alternative<std::monostate>(o)) return "success";
    if (auto c = std::get_if<MuxErrorCase>(&o)) return *c == MuxErrorCase::invalid ? "invalid" : "unavailable";
    return "property list error";
}

TEST_F(USBMuxService, BadRepliesFailAndLeakNoDescriptor) {
    const auto listReply = plistXml("<dict><key>DeviceList</key><array/></dict>");
    // Builds a Result reply around a given Number element, which may be left empty or hold the
    // wrong type. Only an integer 0 means that the connection stands.
    const auto result = [](std::string_view number) {
        return plistXml("<dict><key>MessageType</key><string>Result</string>" + std::string(number) + "</dict>");
    };
    // A reply of exactly 1 MiB, header included.
    const std::string padPrefix =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        "<key>DeviceList</key><array/><key>Pad</key><string>";
    const std::string padSuffix = "</string></dict></plist>";
    // The header counts towards the limit, so the padding is what remains of maximumReply after
    // the header and the XML around the text. One byte more would be refused.
    const std::string maximumBody =
        padPrefix + std::string(USBMux::maximumReply - USBMux::headerSize - padPrefix.size() - padSuffix.size(), 'x') +
        padSuffix;
    // A wrong header or a body that is no dictionary is invalid, a reply that stops early is
    // unavailable, and a parser error comes through as itself. The excessive lengths come with no
    // body at all and are still invalid, so the length is judged before the body is read. The body
    // cut short announces 40 bytes beyond its text, 16 of them the header, so 24 never arrive.
    struct Case {
        const char* name;
        bool connect;
        Data reply;
        std::string expected;
    } cases[] = {
        {"version 0", false, muxPacket(listReply, {.version = 0}), "invalid"},
        {"message type 1", false, muxPacket(listReply, {.type = 1}), "invalid"},
        {"tag 2", false, muxPacket(listReply, {.tag = 2}), "invalid"},
        {"length 15", false, muxPacket("", {.length = 15}), "invalid"},
        {"length 1,048,577", false, muxPacket("", {.length = 1'048'577}), "invalid"},
        {"length 0xFFFFFFFF", true, muxPacket("", {.length = 0xFFFFFFFFu}), "invalid"},
        {"array body", false, muxPacket(plistXml("<array/>")), "invalid"},
        {"string body", true, muxPacket(plistXml("<string>Result</string>")), "invalid"},
        {"not a property list", false, muxPacket("garbage"), "property list error"},
        {"empty body", true, muxPacket(""), "property list error"},
        {"short header", false, Data{16, 0, 0, 0, 1, 0}, "unavailable"},
        {"body cut short", false, muxPacket(listReply, {.length = static_cast<std::uint32_t>(listReply.size() + 40)}),
         "unavailable"},
        {"largest reply", false, muxPacket(maximumBody), "success"},
        {"Number 3", true, muxPacket(result("<key>Number</key><integer>3</integer>")), "unavailable"},
        {"Number -1", true, muxPacket(result("<key>Number</key><integer>-1</integer>")), "unavailable"},
        {"no Number", true, muxPacket(result("")), "unavailable"},
        {"Number as text", true, muxPacket(result("<key>Number</key><string>0</string>")), "unavailable"},
        // An error number in answer to the listing is not an empty list.
        {"list answered with Number 3", false, muxPacket(result("<key>Number</key><integer>3</integer>")), "invalid"},
        {"list answered with Number -1", false, muxPacket(result("<key>Number</key><integer>-1</integer>")),
         "invalid"},
        {"not a Result", true,
         muxPacket(plistXml(
             "<dict><key>MessageType</key><string>Attached</string><key>Number</key><integer>0</integer></dict>")),
         "unavailable"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = openDescriptors();
        // Takes the place of the fake's own answer to the next request, which is why it is queued
        // afresh for each case.
        fake.queueRawReply(c.reply);
        const auto outcome = outcomeOf([&] {
            // Closed at once, since a descriptor from a connect that succeeds would otherwise show
            // up as a leak below.
            if (c.connect)
                ::close(USBMux::connectDevice(3, USBMux::defaultPort, fake.socketPath()));
            else
                (void)USBMux::list(fake.socketPath());
        });
        EXPECT_EQ(describe(outcome), c.expected);
        // Has to come before the comparison: it waits until the fake has finished with the
        // connection.
        EXPECT_TRUE(fake.waitIdle()) << "the client kept its socket open";
        EXPECT_EQ(openedSince(before), std::vector<std::string>{});
    }
}

TEST_F(USBMuxService, ConnectRefusedByTheServiceClosesTheSocket) {
    // First an error number, then no number at all; neither may be taken for success.
    for (const auto& number : {std::optional<std::int64_t>(3), std::optional<std::int64_t>()}) {
        fake.setConnectNumber(number);
        const auto before = openDescriptors();
        // The call throws and so returns no descriptor; closing the socket is up to connectDevice
        // itself.
        EXPECT_EQ(caseThrown<USBMux::MuxError>([&] { USBMux::connectDevice(3, 51988, fake.socketPath()); }),
                  MuxErrorCase::unavailable);
        EXPECT_TRUE(fake.waitIdle());
        EXPECT_EQ(openedSince(before), std::vector<std::string>{});
    }
    // Back to accepting, so that the next refusal can only come from device 99 not being listed.
    fake.setConnectNumber(0);
    // An unlisted device is refused by the service with a non-zero number.
    EXPECT_EQ(caseThrown<USBMux::MuxError>([&] { USBMux::connectDevice(99, 51988, fake.socketPath()); }),
              MuxErrorCase::unavailable);
    EXPECT_TRUE(fake.waitIdle());
}

TEST(USBMuxSocket, NoServiceOrAnUnusablePathIsUnavailable) {
    const auto folder = files::TemporaryDirectory::create("usbmux-none-");
    const auto before = openDescriptors();
    // Besides the absent socket: 108 characters leave no room for the closing NUL in a Linux
    // socket address, an empty path names nothing, and the last one would shrink to "/tmp/a" if it
    // were read as a C string.
    for (const auto& path :
         {(folder.path() / "absent").string(), std::string(108, 'a'), std::string(), std::string("/tmp/a\0b", 8)}) {
        EXPECT_EQ(caseThrown<USBMux::MuxError>([&] { USBMux::list(path); }), MuxErrorCase::unavailable) << path;
        EXPECT_EQ(caseThrown<USBMux::MuxError>([&] { USBMux::connectDevice(1, 51988, path); }),
                  MuxErrorCase::unavailable);
    }
    EXPECT_EQ(openedSince(before), std::vector<std::string>{});
}

TEST(USBMuxSocket, ReadExactHonoursItsLimitAndTheEndOfStream) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // One byte over 1 MiB. The pipe is still empty with its writing end open, so a read would wait
    // for ever; the limit has to be checked first.
    EXPECT_EQ(caseThrown<USBMux::MuxError>([&] { USBMux::readExact(fds[0], 1'048'577); }), MuxErrorCase::invalid);
    // Asking for nothing succeeds with empty data and is not mistaken for the end of the stream.
    EXPECT_TRUE(USBMux::readExact(fds[0], 0).empty());
    ASSERT_EQ(::write(fds[1], "abcdef", 6), 6);
    // Takes four of the six bytes and leaves "ef" in the pipe for the next read.
    EXPECT_EQ(stringFrom(USBMux::readExact(fds[0], 4)), "abcd");
    ::close(fds[1]);
    // Two bytes and then the end of the stream are fewer than the four wanted, which is an error,
    // not a short result.
    EXPECT_EQ(caseThrown<USBMux::MuxError>([&] { USBMux::readExact(fds[0], 4); }), MuxErrorCase::unavailable);
    ::close(fds[0]);
    EXPECT_EQ(std::string(USBMux::MuxError(MuxErrorCase::invalid).what()),
              "无法读取 USB 设备。请用数据线连接并解锁 iPad，在访达中完成信任后重试。");
    // Both cases show the user the same text; code that needs to tell them apart has to use
    // kind().
    EXPECT_STREQ(USBMux::MuxError(MuxErrorCase::invalid).what(), USBMux::MuxError(MuxErrorCase::unavailable).what());
}

}  // namespace
}  // namespace zd::shared

/*
 * Pins down what the native agent says to its caller: how lines are encoded, how arguments become
 * a command, and which failure is answered when several are possible. The first tests call the
 * encoder and the parser directly. The AgentTest ones edit a simulated display world, run the
 * agent with arguments and look at its exit status, its output lines and the JSON reply. Arguments
 * are judged first, then the platform is asked, and the device identifier is checked after that.
 */
#include <gtest/gtest.h>

#include "Support/SafeFile.hpp"
#include "zendrift-native/Agent/Reply.hpp"
#include "Tests/zendrift-native/Harness.hpp"

namespace zd::native::testing {
namespace {

// A well-formed identifier for the tests in which the identifier itself is not in question.
constexpr const char* pad = "6B29FC40-CA47-1067-B31D-00DD010662DA";
// Compared as text and not as JSON, so the order of the keys, the unescaped Chinese message and
// the line's end are fixed as well.
const std::string badCommand =
    "ZENDRIFT_NATIVE {\"code\":\"BAD_COMMAND\",\"message\":\"内部命令或参数无效\",\"success\":false,\"version\":1}\n";

TEST(ReplyLine, CompactSortedWithEscapedSolidusAndIntegralNumbersWithoutFraction) {
    Json o = Json::object();
    o["zeta"] = 1;
    o["alpha"] = "随航 A/B \"q\"";
    // Holds the three kinds of character that matter: Chinese text stays as it is, while the
    // solidus and the quotes get a backslash.
    o["x"] = -1920.0;
    o["y"] = 0.5;
    o["list"] = Json::array({Json::object({{"b", true}, {"a", nullptr}})});
    // Keys are sorted at each level, so "a" comes before "b" inside the list too. -1920.0 is
    // written as -1920 because it has no fraction, and 0.5 stays 0.5.
    EXPECT_EQ(replyLine(o),
              "ZENDRIFT_NATIVE {\"alpha\":\"随航 A\\/B \\\"q\\\"\",\"list\":[{\"a\":null,\"b\":true}],"
              "\"x\":-1920,\"y\":0.5,\"zeta\":1}\n");
    // A JSON reader sees the text as it was.
    EXPECT_EQ(json::parse(encodeCompact(o))["alpha"], "随航 A/B \"q\"");
    EXPECT_EQ(replyLine(failureObject("SIDECAR_REJECTED", "a/b")),
              "ZENDRIFT_NATIVE {\"code\":\"SIDECAR_REJECTED\",\"message\":\"a\\/b\",\"success\":false,\"version\":1}\n");
}

TEST(ReplyLine, WarningsCarryTheirPrefixAndAFixedTextForBrokenUtf8) {
    EXPECT_EQ(warningLine("控制通道不可用"), "ZENDRIFT_RECOVERY_WARNING 控制通道不可用\n");
    // These two bytes are not valid UTF-8, so the whole text is replaced by the fixed one instead
    // of being passed on or repaired.
    EXPECT_EQ(warningLine("\xff\xfe"), "ZENDRIFT_RECOVERY_WARNING 恢复控制通道不可用\n");
}

TEST(CommandLine, ParsesEachRowOfTheTable) {
    struct Row {
        std::vector<std::string> args;
        CommandKind kind;
        bool withSpare;
    };
    // The commands differ in how strict they are: virtual-status and devices ignore extra
    // arguments, while virtual-recover and virtual-stop refuse them. The one option is the exact
    // word "without-spare", taken by inspect and layout but not by connect. Names are
    // case-sensitive.
    const std::vector<Row> rows = {
        {{}, CommandKind::bad, true},
        {{""}, CommandKind::bad, true},
        {{"nonsense"}, CommandKind::bad, true},
        {{"virtual-serve", "2560", "1600"}, CommandKind::virtualServe, true},
        {{"virtual-serve", "2560"}, CommandKind::bad, true},
        {{"virtual-serve", "2560", "1600", "x"}, CommandKind::bad, true},
        {{"virtual-status"}, CommandKind::virtualStatus, true},
        {{"virtual-status", "x", "y"}, CommandKind::virtualStatus, true},
        {{"virtual-recover"}, CommandKind::virtualRecover, true},
        {{"virtual-recover", "x"}, CommandKind::bad, true},
        {{"virtual-stop"}, CommandKind::virtualStop, true},
        {{"virtual-stop", "x"}, CommandKind::bad, true},
        {{"devices", "x"}, CommandKind::devices, true},
        {{"connected-devices"}, CommandKind::connectedDevices, true},
        {{"inspect"}, CommandKind::bad, true},
        {{"inspect", pad}, CommandKind::inspect, true},
        {{"inspect", pad, "without-spare"}, CommandKind::inspect, false},
        {{"inspect", pad, "with-spare"}, CommandKind::bad, true},
        {{"layout", pad, "without-spare"}, CommandKind::layout, false},
        {{"layout", pad, "without-spare", "x"}, CommandKind::bad, true},
        {{"connect", pad}, CommandKind::connect, true},
        {{"connect", pad, "without-spare"}, CommandKind::bad, true},
        {{"disconnect", pad}, CommandKind::disconnect, true},
        {{"disconnect"}, CommandKind::bad, true},
        {{"INSPECT", pad}, CommandKind::bad, true},
    };
    for (const auto& row : rows) {
        auto args = row.args;
        // The parser expects the program's name first, as in argv, so the rows can leave it out.
        args.insert(args.begin(), "zendrift-native");
        const auto parsed = parseCommandLine(args);
        EXPECT_EQ(parsed.kind, row.kind) << ::testing::PrintToString(row.args);
        // A bad command is never carried out, so its withSpare value has no meaning and is not
        // compared.
        if (parsed.kind != CommandKind::bad) {
            EXPECT_EQ(parsed.withSpare, row.withSpare);
        }
    }
}

TEST_F(AgentTest, BadCommandsAnswerBeforeAnyPlatformCall) {
    // A world nobody can read: any platform call would fail differently.
    files::ensureDirectory(store.root()).writeAtomic("display-world.json", "{broken");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"virtual-serve", "1280"}, {"virtual-stop", "now"}, {"virtual-recover", "x"},
          {"connect", pad, "without-spare"}, {"inspect", pad, "spare"}, {"what"}}) {
        const auto r = run(args);
        EXPECT_EQ(r.status, 1);
        // One line on the output and nothing on the error stream, so a caller can read the reply
        // without sorting lines.
        ASSERT_EQ(r.out.size(), 1u);
        EXPECT_EQ(r.out[0], badCommand) << ::testing::PrintToString(args);
        EXPECT_TRUE(r.err.empty());
    }
    // The identifier is looked at only once the Sidecar manager was obtained; here the failing
    // platform answers first.
    const auto r = run({"inspect", "not-a-uuid"});
    EXPECT_EQ(r.reply()["code"], "NATIVE_EXCEPTION");
}

TEST_F(AgentTest, DeviceIdentifierIsCheckedAfterTheSidecarManager) {
    EXPECT_EQ(run({"inspect", "not-a-uuid"}).out[0],
              "ZENDRIFT_NATIVE {\"code\":\"BAD_DEVICE_ID\",\"message\":\"设备标识无效\",\"success\":false,\"version\":1}\n");
    // The same bad identifier as above now gets another answer: without the framework there is no
    // manager, and that failure comes first.
    edit([](sim::DisplayWorldState& w) { w.sidecar.framework = false; });
    const auto r = run({"inspect", "not-a-uuid"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.reply(), json::parse(R"({"code":"SIDECAR_UNAVAILABLE","message":"系统未提供随航控制框架",
                                         "success":false,"version":1})"));
}

TEST_F(AgentTest, DisplayListIsCompleteOrAFailure) {
    // 63 displays side by side, 100 wide, from x = 0 to x = 6200. This is the largest list here
    // that is answered in full.
    edit([](sim::DisplayWorldState& w) {
        w.displays.clear();
        for (std::uint32_t i = 1; i <= 63; ++i) {
            sim::DisplayEntry d;
            d.id = i;
            d.x = (i - 1) * 100.0;
            d.width = 100;
            d.height = 100;
            w.displays.push_back(d);
        }
    });
    auto r = run({"inspect", pad});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.reply()["displays"].size(), 63u);

    // The 64th display continues the row at 6300. The agent then fails rather than return a list
    // that might be cut short.
    edit([](sim::DisplayWorldState& w) {
        sim::DisplayEntry d;
        d.id = 64;
        d.x = 6300;
        d.width = d.height = 100;
        w.displays.push_back(d);
    });
    r = run({"inspect", pad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.reply(), json::parse(R"({"code":"DISPLAY_QUERY_FAILED","message":"无法完整枚举显示器",
                                         "success":false,"version":1})"));

    // With a single display left the number is no longer the problem, so this failure comes from
    // the query's own error.
    edit([](sim::DisplayWorldState& w) {
        w.displays.resize(1);
        w.queryError = 1000;
    });
    EXPECT_EQ(run({"inspect", pad}).reply()["code"], "DISPLAY_QUERY_FAILED");
}

TEST_F(AgentTest, TwoSpareDisplaysAreAmbiguous) {
    // Both displays carry the vendor, model and serial of this user's spare, so nothing tells
    // which one is meant. The agent reports that instead of picking one.
    edit([&](sim::DisplayWorldState& w) {
        for (std::uint32_t id : {7u, 8u}) {
            sim::DisplayEntry d;
            d.id = id;
            d.x = id * 1000.0;
            d.width = 1280;
            d.height = 800;
            d.vendor = spareVendor;
            d.model = spareModel;
            d.serial = spareSerial(::getuid());
            w.displays.push_back(d);
        }
    });
    const auto r = run({"inspect", pad});
    EXPECT_EQ(r.reply(), json::parse(R"({"code":"VIRTUAL_AMBIGUOUS","message":"存在重复的内置备用屏幕",
                                         "success":false,"version":1})"));
    // Another user's spare display is not ours.
    edit([](sim::DisplayWorldState& w) { w.displays.back().serial += 1; });
    EXPECT_EQ(run({"inspect", pad}).reply()["virtualID"], 7);
}

TEST_F(AgentTest, PlatformExceptionsKeepTheirNameAndReason) {
    // The first exception has a name and a reason, which become the code and the message. The
    // second is left at its defaults and gets the general code and text instead.
    edit([](sim::DisplayWorldState& w) {
        w.sidecar.raises["devices"] = sim::RaisedException{"NSInvalidArgumentException", "bad selector"};
        w.sidecar.raises["connectedDevices"] = sim::RaisedException{};
    });
    EXPECT_EQ(run({"devices"}).reply(), json::parse(R"({"code":"NSInvalidArgumentException","message":"bad selector",
                                                        "success":false,"version":1})"));
    EXPECT_EQ(run({"connected-devices"}).reply(), json::parse(R"({"code":"NATIVE_EXCEPTION","message":"系统接口异常",
                                                                  "success":false,"version":1})"));
}

}  // namespace
}  // namespace zd::native::testing

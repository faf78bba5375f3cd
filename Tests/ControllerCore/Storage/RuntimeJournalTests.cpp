/*
 * Checks a journal that appends JSON lines to a file and moves the full file aside. Recording just
 * queues a line; flushing hands the lines to a queue, and the disk is touched when that queue
 * runs. Most tests use a virtual queue, so they must call flush() and then runReady() before they
 * look at the files. The last one uses the real runtime and relies on its shutdown to finish the
 * work.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "ControllerCore/Storage/RuntimeJournal.hpp"
#include "Support/Json.hpp"
#include "Support/Runtime.hpp"
#include "Support/SafeFile.hpp"
#include "Support/Text.hpp"
#include "Support/VirtualRuntime.hpp"

namespace zd::core {
namespace {

namespace fs = std::filesystem;

class JournalTest : public ::testing::Test {
protected:
    JournalTest() : folder(files::TemporaryDirectory::create("zd-journal-test-")) {}
    // The diagnostics folder is not created here, so the journal has to make it on the first
    // write.
    fs::path url() const { return folder.path() / "diagnostics" / "runtime.jsonl"; }
    fs::path previous() const { return folder.path() / "diagnostics" / "runtime.jsonl.previous"; }
    std::vector<Json> lines(const fs::path& p) const {
        std::vector<Json> out;
        // The text ends in a newline, which can leave an empty last piece, so empty pieces are
        // skipped. A malformed line makes the parse throw and fails the test.
        for (const auto& l : text::splitLines(files::readFile(p, 1 << 20)))
            if (!l.empty()) out.push_back(json::parse(l));
        return out;
    }
    files::TemporaryDirectory folder;
    zd::test::VirtualRuntime rt;
};

TEST_F(JournalTest, LineFormatAndGraphemeCuts) {
    // 18 bytes that count as a single character. A cut by bytes or code points would split it.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    // The event is cut from 100 to 64 characters. The detail has 511 + 1 = 512 characters in 529
    // bytes and is kept in full.
    const auto line = RuntimeJournal::line(std::string(100, 'e'), std::string(511, 'd') + family, 42, 1.5e9, 12.25);
    // Searching backwards from position 0 can match just the start, so this is a prefix test.
    EXPECT_EQ(line.rfind("{\"detail\":", 0), 0u);
    const auto j = json::parse(line);
    EXPECT_EQ(j["event"], std::string(64, 'e'));
    EXPECT_EQ(j["detail"], std::string(511, 'd') + family);  // the 512th character is kept whole
    EXPECT_EQ(j["pid"], 42);
    EXPECT_EQ(j["time"], 1.5e9);
    EXPECT_EQ(j["uptime"], 12.25);
    const auto order = {line.find("\"detail\""), line.find("\"event\""), line.find("\"pid\""), line.find("\"time\""),
                        line.find("\"uptime\"")};
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    const auto cut = json::parse(RuntimeJournal::line("e", std::string(600, 'x'), 1, 0, 0));
    EXPECT_EQ(cut["detail"].get<std::string>().size(), 512u);
}

TEST_F(JournalTest, RecordNeverTouchesTheDiskOnTheCallersThreadAndFlushWritesAll) {
    auto queue = rt.makeQueue("journal");
    RuntimeJournal journal(url(), 100, queue);
    // The requested 100 bytes are below the minimum and are raised to it.
    EXPECT_EQ(journal.maximumBytes(), RuntimeJournal::minimumBytes);
    journal.record("app.start", " pid=1");
    journal.record("request.begin", " id=2");
    EXPECT_FALSE(fs::exists(url().parent_path()));
    journal.flush();
    rt.runReady();
    const auto written = lines(url());
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0]["event"], "app.start");
    EXPECT_EQ(written[1]["detail"], " id=2");
    EXPECT_EQ(written[0]["uptime"], rt.now());
    struct stat st{};
    ASSERT_EQ(::stat(url().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(url().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(JournalTest, RotatesAtTheLimitIntoOnePreviousFile) {
    auto queue = rt.makeQueue("journal");
    RuntimeJournal journal(url(), 4096, queue);
    // The length of a line with an empty detail, newline included. It holds for the recorded lines
    // because event, pid and both clocks are the same.
    const std::string probe = RuntimeJournal::line("e", "", static_cast<int>(::getpid()), rt.wallNow().unix(), rt.now()) + "\n";
    // A detail that makes a line of exactly n bytes. Past 512 characters it grows one character
    // with combining marks, since the cut counts characters, not bytes.
    auto lineOfSize = [&](std::size_t n) {
        // Unsigned, so n must be at least the size of the probe.
        std::size_t bytes = n - probe.size();
        if (bytes <= 512) return std::string(bytes, 'd');
        // The combining mark takes two bytes, so the start must have the same parity as the total:
        // "de" for an even count, "e" for an odd one. The result is one or two characters, well
        // under the cut.
        std::string detail = (bytes % 2 == 0) ? "d" : "";
        detail += "e";
        while (detail.size() < bytes) detail += "\xCC\x81";
        return detail;
    };

    struct Case {
        std::size_t existing, line;
        bool rotates;
    };
    // The sum decides: 4000 + 96 = 4096 still fits, 4000 + 97 = 4097 rotates. A line of 5000 bytes
    // rotates even an empty file and is then written whole, over the limit.
    for (const auto& c : std::vector<Case>{{4000, 96, false}, {4000, 97, true}, {0, 5000, true}}) {
        // The same journal object stays in use while its folder is replaced, so it must not go on
        // writing to a file it opened earlier.
        fs::remove_all(url().parent_path());
        fs::create_directories(url().parent_path());
        files::writeFileAtomic(url(), std::string(c.existing, 'x'));
        // Shows whether a rotation took place: it replaces this content, and without one the
        // content stays.
        files::writeFileAtomic(previous(), "older");
        journal.record("e", lineOfSize(c.line));
        journal.flush();
        rt.runReady();
        if (c.rotates) {
            EXPECT_EQ(fs::file_size(previous()), c.existing) << c.existing << "+" << c.line;
            EXPECT_EQ(fs::file_size(url()), c.line);
        } else {
            EXPECT_EQ(fs::file_size(url()), 4096u);
            EXPECT_EQ(files::readFile(previous(), 100), "older");
        }
    }
    // A line over the limit rotates again on the next line.
    journal.record("e", "next");
    journal.flush();
    rt.runReady();
    EXPECT_EQ(fs::file_size(previous()), 5000u);
    EXPECT_EQ(lines(url()).size(), 1u);
}

TEST_F(JournalTest, AFailedWriteDropsOnlyThatLine) {
    auto queue = rt.makeQueue("journal");
    RuntimeJournal journal(url(), 4096, queue);
    fs::create_directories(url());  // a folder where the file should be
    journal.record("lost", "");
    journal.flush();
    rt.runReady();
    // With the folder gone the path is writable again. The lost line is not retried, so the file
    // holds just the later one.
    fs::remove_all(url());
    journal.record("kept", "");
    journal.flush();
    rt.runReady();
    const auto written = lines(url());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["event"], "kept");
}

TEST_F(JournalTest, TheBlockingPoolWritesInRecordOrderAndTheShutdownFinishesAFlush) {
    {
        Runtime runtime;
        // The limit of 1 MiB is far above 200 short lines, so no rotation can split them over two
        // files.
        RuntimeJournal journal(url(), 1 << 20, runtime.makeBlockingQueue("journal"));
        for (int i = 0; i < 200; ++i) journal.record("n", std::to_string(i));
        journal.flush();
        // No wait comes between flush() and here, so the shutdown itself must let the queued write
        // finish.
        runtime.shutdown();
    }
    const auto written = lines(url());
    ASSERT_EQ(written.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(written[static_cast<size_t>(i)]["detail"], std::to_string(i));
}

}  // namespace
}  // namespace zd::core

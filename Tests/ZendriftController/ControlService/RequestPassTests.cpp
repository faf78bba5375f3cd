// The pass over the request spool: which files are served, left or answered, in which order, and
// the journal lines around each request.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "Tests/ZendriftController/ControlService/ControlServiceHarness.hpp"

namespace zd::controller::testing {
namespace {

namespace fs = std::filesystem;

// Puts files into the requests folder, runs passes by hand and checks the replies, what stays in
// the folder and the journal. A request that is served or refused loses its file, gains a reply
// and adds a begin and an end line; an entry that is no request stays and adds neither. The model
// remembers things between passes, such as files already read and requests already served, so the
// number and order of passes matter in several tests. Some tests lean on the real file system
// through inotify, folder modes and the immutable flag, and skip where the first or last of these
// does not work.
class RequestPass : public ControlServiceTest {
protected:
    void SetUp() override { startDemo(); }

    // A request file of exactly `size` bytes: the tool's JSON padded with blanks.
    std::string putSized(const core::ControlRequest& r, std::size_t size) {
        // The size must be at least the length of the compact JSON, or the subtraction below wraps
        // round. Blanks after the value keep the JSON valid, so size is the only thing that
        // differs.
        auto text = json::dumpCompact(r.toJson());
        text.append(size - text.size(), ' ');
        const auto name = core::ControlSpool::fileName(r.id);
        files::writeFileAtomic(requests() / name, text);
        return name;
    }
};

// What became of one spool entry after a pass.
enum class Fate { served, left, answeredWithFailure };

TEST_F(RequestPass, EachKindOfEntryIsServedLeftOrAnswered) {
    files::ensureDirectory(requests());
    // Lies outside the spool and holds a valid request, so the entry pointing to it is left only
    // because it is a link.
    const auto outside = folder.path() / "elsewhere.json";
    // make() runs inside the loop and not while the table is built, so each entry is created just
    // before its own pass. It returns the file name and the identifier a reply would carry, or
    // none where no request stands behind the entry.
    struct Case {
        const char* what;
        std::function<std::pair<std::string, std::optional<Uuid>>()> make;
        Fate fate;
        std::string code = "";
    };
    // Neighbouring cases pin the limits: 8191 bytes are served and 8192 are left, while a request
    // 31 s old is refused and one dated 2 s ahead is still served.
    const std::vector<Case> cases{
        {"a valid request", [&] { auto r = request("status"); return std::pair{put(r), std::optional(r.id)}; },
         Fate::served},
        {"8191 bytes", [&] { auto r = request("status"); return std::pair{putSized(r, 8191), std::optional(r.id)}; },
         Fate::served},
        {"8192 bytes", [&] { auto r = request("status"); return std::pair{putSized(r, 8192), std::optional(r.id)}; },
         Fate::left},
        {"a link to a request",
         [&] {
             auto r = request("status");
             core::ControllerStorage::write(r, outside);
             const auto name = core::ControlSpool::fileName(r.id);
             fs::create_symlink(outside, requests() / name);
             return std::pair{name, std::optional(r.id)};
         },
         Fate::left},
        {"a folder",
         [&] {
             const auto name = core::ControlSpool::fileName(Uuid::random());
             fs::create_directory(requests() / name);
             return std::pair{name, std::optional<Uuid>()};
         },
         Fate::left},
        {"a FIFO",
         [&] {
             // Opening a FIFO for reading normally blocks until a writer comes, so a pass that did
             // this would hang the test.
             const auto name = core::ControlSpool::fileName(Uuid::random());
             ::mkfifo((requests() / name).c_str(), 0600);
             return std::pair{name, std::optional<Uuid>()};
         },
         Fate::left},
        {"a lower-case name",
         [&] {
             auto r = request("status");
             std::string name = core::ControlSpool::fileName(r.id);
             // The cast to unsigned char is needed because tolower is undefined for negative
             // values. The content stays a valid request with the right identifier; only the
             // letter case of the name is wrong.
             for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
             core::ControllerStorage::write(r, requests() / name);
             return std::pair{name, std::optional(r.id)};
         },
         Fate::left},
        {"an upper-case extension",
         [&] {
             auto r = request("status");
             // The identifier is in its canonical form, so the extension alone disqualifies the
             // name.
             const auto name = r.id.string() + ".JSON";
             core::ControllerStorage::write(r, requests() / name);
             return std::pair{name, std::optional(r.id)};
         },
         Fate::left},
        {"undecodable",
         [&] {
             const auto name = core::ControlSpool::fileName(Uuid::random());
             // The closing brace is missing, so the text cannot be decoded. It is left without a
             // reply, since it yields no identifier to answer under.
             files::writeFileAtomic(requests() / name, "{\"command\": \"status\"");
             return std::pair{name, std::optional<Uuid>()};
         },
         Fate::left},
        {"the name of another identifier",
         [&] {
             auto r = request("status");
             // The body is a valid request, but its identifier is not the one in the file name.
             // The reply is looked for under the body's identifier and must not exist.
             const auto name = core::ControlSpool::fileName(Uuid::random());
             core::ControllerStorage::write(r, requests() / name);
             return std::pair{name, std::optional(r.id)};
         },
         Fate::left},
        {"sleep unconfirmed",
         [&] {
             // Built directly with both flags false, so it lacks the confirmation. Unlike a
             // malformed file it is a real request, and so it is answered with a failure and not
             // left.
             auto r = core::ControlRequest("sleep", false, false, rt.wallNow());
             return std::pair{put(r), std::optional(r.id)};
         },
         Fate::answeredWithFailure, "SLEEP_CONFIRMATION_REQUIRED"},
        {"the rollback test unconfirmed",
         [&] {
             auto r = core::ControlRequest("test-ipad-recovery", false, false, rt.wallNow());
             return std::pair{put(r), std::optional(r.id)};
         },
         Fate::answeredWithFailure, "RECOVERY_CONFIRMATION_REQUIRED"},
        {"31 s old", [&] { auto r = request("status", 31); return std::pair{put(r), std::optional(r.id)}; },
         Fate::answeredWithFailure, "STALE_REQUEST"},
        {"2 s ahead", [&] { auto r = request("status", -2); return std::pair{put(r), std::optional(r.id)}; },
         Fate::served},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [name, id] = c.make();
        // Cleared for each case, so the two lines expected below belong to this entry alone.
        journal.clear();
        pass();
        // Without an identifier there is nothing to look up, and the empty value meets the check
        // for left entries.
        const auto reply = id ? response(*id) : std::nullopt;
        switch (c.fate) {
            case Fate::served:
                EXPECT_FALSE(pending(name));
                ASSERT_TRUE(reply);
                EXPECT_EQ((*reply)["success"], true);
                EXPECT_EQ(requestLines().size(), 2u);
                break;
            case Fate::answeredWithFailure:
                EXPECT_FALSE(pending(name));
                ASSERT_TRUE(reply);
                EXPECT_EQ((*reply)["success"], false);
                EXPECT_EQ(failureCode(*reply), c.code);
                EXPECT_EQ(requestLines().size(), 2u);
                break;
            case Fate::left:
                // symlink_status looks at the link itself and not its target, so this checks that
                // the entry is still in the folder.
                EXPECT_TRUE(fs::exists(fs::symlink_status(requests() / name)));
                EXPECT_FALSE(reply);
                EXPECT_TRUE(requestLines().empty());
                break;
        }
        // A left entry is met again at every pass and never served.
        std::error_code ignored;
        // Clears left entries away before the next case. remove_all also takes the folder case,
        // and removes a link without touching its target.
        fs::remove_all(requests() / name, ignored);
    }
}

TEST_F(RequestPass, TheJournalGivesTheQueuedAndElapsedTimes) {
    putCommand("status", 31);
    pass();
    putCommand("status", -2);
    pass();
    auto absurd = request("status");
    // So far ahead that the queued time in milliseconds does not fit 64 bits; the journal then
    // shows the smallest value instead of overflowing.
    absurd.createdAt = Date::fromReference(1e300);
    put(absurd);
    pass();
    // Each queued time is the pass's time less the creation time: 31 s gives 31000, and 2 s ahead
    // gives -2000. Elapsed is 0 because the test clock stands still during these passes.
    const Lines expected{{"request.begin", "status queued_ms=31000"},
                         {"request.end", "status success=false elapsed_ms=0"},
                         {"request.begin", "status queued_ms=-2000"},
                         {"request.end", "status success=true elapsed_ms=0"},
                         {"request.begin", "status queued_ms=" + std::to_string(std::numeric_limits<std::int64_t>::min())},
                         {"request.end", "status success=false elapsed_ms=0"}};
    EXPECT_EQ(requestLines(), expected);
    EXPECT_EQ(ControlService::milliseconds(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(ControlService::milliseconds(1e300), std::numeric_limits<std::int64_t>::max());
    // -0.0019 s is -1.9 ms, which is cut toward zero to -1 and not rounded down to -2.
    EXPECT_EQ(ControlService::milliseconds(-0.0019), -1);
}

TEST_F(RequestPass, AnAbsentOrEmptySpoolAndAForeignRootServeNothing) {
    pass();
    EXPECT_FALSE(model->requestSpool().processing());
    EXPECT_FALSE(model->requestSpool().housekeeping().lastSweep()) << "no housekeeping without a requests folder";

    files::ensureDirectory(requests());
    pass();
    // An empty folder is enough for housekeeping to run, and it does so in the very first pass
    // that finds one.
    EXPECT_EQ(model->requestSpool().housekeeping().lastSweep(), rt.now());
    EXPECT_TRUE(requestLines().empty());

    // A root that others may enter is not served from.
    ::chmod(root.c_str(), 0755);
    // Put while the root's mode is 0755. The pass leaves it unanswered but in place, so the same
    // file is served once the mode is back to 0700.
    const auto r = putCommand("status");
    pass();
    EXPECT_FALSE(response(r.id));
    ::chmod(root.c_str(), 0700);
    pass();
    EXPECT_TRUE(response(r.id));
}

TEST_F(RequestPass, EightRequestsAPassInTheOrderOfTheirNamesWhateverSortsFirst) {
    files::ensureDirectory(requests());
    // Junk that sorts before every request and never counts toward the limit.
    for (int i = 0; i < 10; ++i) {
        // The index has one digit, so the name keeps the shape of an identifier and the content is
        // what rules the file out.
        const auto name = "00000000-0000-0000-0000-00000000000" + std::to_string(i) + ".json";
        files::writeFileAtomic(requests() / name, "not a request");
    }
    std::vector<core::ControlRequest> sent;
    for (int i = 0; i < 10; ++i) {
        sent.push_back(putCommand("status"));
        rt.advance(1);
    }
    // Identifiers do not follow the order of sending, so the requests are sorted by name before
    // the flags are compared.
    std::sort(sent.begin(), sent.end(), [](const auto& a, const auto& b) { return a.id.string() < b.id.string(); });
    auto served = [&] {
        std::vector<bool> out;
        for (const auto& r : sent) out.push_back(response(r.id).has_value());
        return out;
    };
    // The requests are up to 10 s old by now: all still fresh.
    pass();
    // If junk counted toward the eight, the ten junk files would use up the whole pass and no
    // request would be served.
    EXPECT_EQ(served(), (std::vector<bool>{true, true, true, true, true, true, true, true, false, false}));
    pass();
    EXPECT_EQ(served(), std::vector<bool>(10, true));
    // Ten requests with two lines each; the junk adds none.
    EXPECT_EQ(requestLines().size(), 20u);
}

// Counts the opens of each file in a folder, through inotify.
class OpenCount {
public:
    // The watch must be set before the passes it is to count. Non-blocking mode matters to take():
    // once the queue is empty, read() fails instead of waiting, which ends the loop. fd_ is
    // declared before watch_, so it is ready when the watch is added.
    explicit OpenCount(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        watch_ = fd_ >= 0 ? ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN) : -1;
    }
    ~OpenCount() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool works() const { return watch_ >= 0; }
    // The opens of each name since the last call.
    std::map<std::string, int> take() {
        // Reading uses the events up, so a call whose result is dropped simply resets the count.
        std::map<std::string, int> opened;
        // The bytes are read as inotify_event, hence the alignment. One read can return many
        // events, and it fails if the buffer cannot hold even the next one.
        alignas(inotify_event) char buffer[65536];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(at);
                // len is 0 for events on the watched folder itself, such as a pass listing it;
                // those are no file opens.
                if (e->len > 0) ++opened[e->name];
                // The name is of variable length and len includes its padding, so this step lands
                // exactly on the next event.
                at += sizeof(inotify_event) + e->len;
            }
        }
        return opened;
    }

private:
    int fd_;
    int watch_ = -1;
};

TEST_F(RequestPass, AFileThatIsNoRequestIsReadAgainOnlyOnceItChanged) {
    files::ensureDirectory(requests());
    const std::string junk = "00000000-0000-0000-0000-000000000001.json";
    const auto misnamed = request("status");
    const std::string misnamedFile = "00000000-0000-0000-0000-000000000002.json";
    files::writeFileAtomic(requests() / junk, "not a request");
    core::ControllerStorage::write(misnamed, requests() / misnamedFile);
    // Created after both files are written, so the opens made in writing them are not counted.
    OpenCount opens(requests());
    if (!opens.works()) GTEST_SKIP() << "no inotify watch on the spool";

    pass();
    EXPECT_EQ(opens.take(), (std::map<std::string, int>{{junk, 1}, {misnamedFile, 1}}));
    // Both files are still in the folder, so a pass must know from before that they are no
    // requests.
    for (int i = 0; i < 3; ++i) pass();
    EXPECT_EQ(opens.take(), (std::map<std::string, int>{})) << "unchanged files are not read again";

    // Written over in place, same size: the modification time tells.
    {
        const int fd = ::open((requests() / junk).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "NOT", 3, 0), 3);
        // The first entry leaves the access time alone; the second sets the modification time to
        // one second after the epoch. A fixed time makes the change certain, however coarse the
        // file system's clock is.
        const timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    }
    // Throws away the open the test itself made when writing over the file.
    opens.take();
    pass();
    pass();
    // Two passes but one open: the changed file is read once and then remembered again, and the
    // misnamed one is not touched.
    EXPECT_EQ(opens.take(), (std::map<std::string, int>{{junk, 1}}));

    // Replaced by the request of that name, it is served.
    auto r = request("status");
    // The identifier is set to match the junk file's name, so put() replaces that file and the
    // name now fits its content.
    r.id = *Uuid::parse("00000000-0000-0000-0000-000000000001");
    ASSERT_EQ(put(r), junk);
    const auto before = requestLines().size();
    pass();
    EXPECT_EQ(requestLines().size(), before + 2);
    EXPECT_TRUE(response(r.id));
    EXPECT_TRUE(pending(misnamedFile));
}

// Real mode is used because a status request there waits for the scripted inspection, which keeps
// the pass open long enough for a second call.
class RealRequestPass : public ControlServiceTest {
protected:
    void SetUp() override { startReal(); }
};

TEST_F(RealRequestPass, ASecondCallWhileAPassRunsReturnsAtOnce) {
    // The agent takes a second to answer the status command's inspection.
    runner.answer("inspect", ScriptedRunner::Answer{{replyLine(inspectReply(core::LinkState::disconnected, 1, false)), 0}, 1.0});
    const auto r = putCommand("status");
    // The first pass runs as a task of its own with its own copy of the model handle, so the test
    // can go on while it waits.
    auto first = spawn(rt.executor(), rt.op(), [m = model](Op) { return m->processRequests(); });
    rt.runReady();
    EXPECT_TRUE(model->requestSpool().processing());
    const auto before = requestLines().size();
    // Must return while the first pass is still waiting. Had it served the request or waited for
    // the first pass to end, the journal would have grown.
    rt.run(model->processRequests());
    EXPECT_EQ(requestLines().size(), before);
    while (!first.isDone()) rt.advance(0.1);
    EXPECT_TRUE(response(r.id));
    EXPECT_FALSE(model->requestSpool().processing());
}

// Makes the file impossible to remove for this process: immutable for root, else a read-only folder.
class Unremovable {
public:
    // Root is not held back by folder modes, so it needs the immutable flag. For other users,
    // removing a name takes write permission on its folder, which the mode can withhold.
    explicit Unremovable(fs::path file) : file_(std::move(file)) {
        if (::geteuid() == 0) {
            const int fd = ::open(file_.c_str(), O_RDONLY);
            int flags = 0;
            // The flags are read first so the others survive being written back. The comma
            // expression sets the new bit before the second ioctl, and a failure at any step
            // leaves immutable_ false.
            immutable_ = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
            if (fd >= 0) ::close(fd);
            works_ = immutable_;
        } else {
            // Mode 0500 keeps reading and searching allowed, so a pass can still list the folder
            // and read the request.
            works_ = ::chmod(file_.parent_path().c_str(), 0500) == 0;
        }
    }
    // Undoes whichever lock was set, so the test can remove the file afterwards. The flags are
    // read again, and only the immutable bit is cleared.
    ~Unremovable() {
        if (immutable_) {
            const int fd = ::open(file_.c_str(), O_RDONLY);
            int flags = 0;
            if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            if (fd >= 0) ::close(fd);
        } else {
            ::chmod(file_.parent_path().c_str(), 0700);
        }
    }
    // To be checked before relying on the lock, since not every file system supports the flag.
    bool works() const { return works_; }

private:
    fs::path file_;
    bool immutable_ = false;
    bool works_ = false;
};

TEST_F(RequestPass, ARequestThatCannotBeRemovedIsServedOnceUntilItIsGone) {
    const auto r = request("status");
    const auto name = put(r);
    {
        // The inner block ends the lock before the test goes on to remove the file itself.
        Unremovable stuck(requests() / name);
        if (!stuck.works()) GTEST_SKIP() << "this file system lets the file be removed";
        // The first pass serves the request but cannot remove it; the next two meet the same file
        // and must not serve it again.
        pass();
        pass();
        pass();
        EXPECT_TRUE(pending(name));
    }
    EXPECT_EQ(requestLines().size(), 2u) << "served exactly once";
    EXPECT_TRUE(response(r.id));

    // Once the name has left the folder, a request under it is served again.
    fs::remove(requests() / name);
    // This pass finds the name gone and forgets it. Without it, the file put back below could be
    // taken for the stuck one and skipped.
    pass();
    // The old reply goes too, so the second serving starts with no response file under this name.
    fs::remove(responses() / name);
    put(r);
    pass();
    EXPECT_EQ(requestLines().size(), 4u);
}

TEST_F(RequestPass, AReplyThatCannotBeWrittenLeavesNoFileAndStillEnds) {
    const auto r = request("status");
    const auto name = core::ControlSpool::fileName(r.id);
    // Something in the way of the response that a rename cannot replace.
    fs::create_directories(responses() / name / "occupied");
    put(r);
    pass();
    // The request is removed although its reply could not be written, so it is not tried again at
    // the next pass.
    EXPECT_FALSE(pending(name));
    std::vector<std::string> left;
    // Lists the whole folder, so a temporary file left over from the failed write would show up as
    // a second name.
    for (const auto& e : fs::directory_iterator(responses())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{name});
    EXPECT_TRUE(fs::is_directory(responses() / name));
    ASSERT_EQ(requestLines().size(), 2u);
    // The journal tells how the command went and not whether its reply reached the disk, so
    // success stays true.
    EXPECT_EQ(requestLines()[1].second, "status success=true elapsed_ms=0");
}

TEST_F(RequestPass, OnlyCanonicalNamesAreRequestNames) {
    const auto id = Uuid::random();
    EXPECT_TRUE(ControlService::isRequestName(core::ControlSpool::fileName(id)));
    std::string lower = core::ControlSpool::fileName(id);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Each name departs from the canonical form in one way: letter case, extension, an added
    // suffix, a leading dot, a missing part or braces.
    for (const auto& name : {lower, id.string() + ".JSON", id.string() + ".json.tmp", "." + id.string() + ".json",
                             id.string(), std::string(".json"), "{" + id.string() + "}.json"})
        EXPECT_FALSE(ControlService::isRequestName(name)) << name;
}

TEST_F(RequestPass, AnUnreadableConfigurationAnswersEveryRequest) {
    model->setup().markConfigurationUnavailable(std::nullopt);
    // Even a plain status request gets this failure, so the state of the configuration is judged
    // before the command itself.
    for (const auto* word : {"status", "release-ipad", "sidecar-targets"}) {
        const auto reply = serve(word);
        EXPECT_EQ(failureCode(reply), "CONFIGURATION_UNAVAILABLE") << word;
        EXPECT_EQ(reply["message"], "无法读取已保存的配置");
    }
}

}  // namespace
}  // namespace zd::controller::testing

/*
 * Lets a second process ask the running display agent, over a Unix socket in the agent's
 * directory, to write its state record anew. The serving side opens the socket once and is then
 * polled; an accepted client is checked by user, sends one fixed command, and gets one JSON line
 * back after the record has been written and read again. The asking side checks the peer process
 * before sending and again after the reply, then compares the reply with the online display and
 * the record on disk. Both sides share the helpers for waiting, reading and writing, and each
 * exchange runs against one monotonic deadline.
 */
#include "zendrift-native/Agent/Recovery.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Support/ProcessRecord.hpp"
#include "Support/Text.hpp"
#include "zendrift-native/Agent/Record.hpp"
#include "zendrift-native/Agent/Reply.hpp"

namespace zd::native {

namespace {

constexpr FailureCode unavailable = FailureCode::virtualRecoveryUnavailable;
constexpr FailureCode untrusted = FailureCode::virtualRecoveryUntrusted;
constexpr FailureCode failed = FailureCode::virtualRecoveryFailed;

constexpr std::size_t maximumSocketPath = 103;
constexpr int listenBacklog = 8;
constexpr std::int64_t clientMillis = 500;
constexpr std::size_t requestBuffer = 64;
constexpr std::int64_t exchangeMillis = 2000;
constexpr std::size_t replyBuffer = 16384;
constexpr std::size_t longestServerMessage = 200;

// Nanoseconds, the unit of the deadlines in this code; the millisecond constants are multiplied by
// 1000000 before they are added.
std::int64_t OVMonotonicNow() {
    timespec ts{};
    if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The time left, rounded up to whole milliseconds; 0 once the deadline has passed.
int OVRemainingMilliseconds(std::int64_t deadline) {
    const std::int64_t left = deadline - OVMonotonicNow();
    if (left <= 0) return 0;
    // With 1500000 ns left this gives 2, and with 1 ns left 1. Rounding down would turn the last
    // fraction of a millisecond into a poll of 0 and end the wait early.
    return static_cast<int>((left + 999999) / 1000000);
}

// The false result lets callers put the call in a comma expression, or return it directly, next to
// the empty value they hand back.
bool setError(OVRecoveryError* error, FailureCode code, std::string message) {
    if (error) *error = OVRecoveryError{code, std::move(message)};
    return false;
}

// 1 when an asked event came, 0 at the deadline, negative on error or hang-up without it.
int OVWait(int fd, short events, std::int64_t deadline) {
    while (true) {
        pollfd p{fd, events, 0};
        // The remaining time is computed anew on each turn, so repeated signals do not lengthen
        // the wait.
        const int n = ::poll(&p, 1, OVRemainingMilliseconds(deadline));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return 0;
        // Asked events win over a hang-up: a peer that replied and closed at once can report
        // POLLIN and POLLHUP together, and its bytes must still be read.
        if (p.revents & events) return 1;
        if (p.revents & (POLLERR | POLLNVAL | POLLHUP)) return -1;
    }
}

// Reads until a line feed is among the bytes read; the count, or -1.
ssize_t OVReadLine(int fd, char* buffer, std::size_t capacity, std::int64_t deadline) {
    std::size_t used = 0;
    while (true) {
        // The count covers all bytes read so far, including those after the line feed, so callers
        // see trailing data and can refuse it.
        if (used > 0 && std::memchr(buffer, '\n', used)) return static_cast<ssize_t>(used);
        if (used == capacity) return -1;
        const ssize_t n = ::read(fd, buffer + used, capacity - used);
        if (n > 0) {
            used += static_cast<std::size_t>(n);
            continue;
        }
        // End of stream before a line feed is a failure, even with bytes already buffered.
        if (n == 0) return -1;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        // The deadline comes into play only when there is nothing to read; a peer that keeps
        // sending is stopped by the capacity instead.
        if (OVWait(fd, POLLIN, deadline) != 1) return -1;
    }
}

bool OVWriteAll(int fd, std::string_view bytes, std::int64_t deadline) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // could end the process. After a partial send only the sent prefix is dropped and the loop
        // goes on.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (OVWait(fd, POLLOUT, deadline) != 1) return false;
            continue;
        }
        return false;
    }
    return true;
}

std::string OVJSONLine(const Json& object) { return encodeCompact(object) + "\n"; }

void OVSendFailure(int fd, const std::string& message, std::int64_t deadline) {
    Json o = Json::object();
    o["code"] = std::string(json::rawValue(failed));
    o["message"] = message;
    o["success"] = false;
    o["version"] = 1;
    OVWriteAll(fd, OVJSONLine(o), deadline);
}

bool nonBlockingCloseOnExec(int fd) {
    const int fdFlags = ::fcntl(fd, F_GETFD);
    const int flags = ::fcntl(fd, F_GETFL);
    return fdFlags >= 0 && flags >= 0 && ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) == 0 &&
           ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool socketAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // Equality is refused too, so that the zeroed structure leaves at least one zero byte behind
    // the path.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// UTF-16 code units of a UTF-8 text.
std::size_t utf16Length(const std::string& text) {
    std::size_t n = 0;
    // The letter a followed by U+1F600 counts 3: one unit and a surrogate pair.
    for (char32_t c : text::decodeUtf8(text)) n += c > 0xFFFF ? 2 : 1;
    return n;
}

enum class Reread { unchanged, gone, changed, unreadable };

Reread OVRecoveryRereadPeerToken(int fd, const PeerToken& token) {
    const auto now = peerToken(fd);
    // Relies on the errno peerToken leaves: ESRCH for a process that has ended, ENOTCONN from the
    // socket itself. Other errors say nothing certain about the peer and become unreadable.
    if (!now) return errno == ENOTCONN || errno == ESRCH ? Reread::gone : Reread::unreadable;
    return *now == token ? Reread::unchanged : Reread::changed;
}

}  // namespace

// An exact comparison: a byte missing from the command or added after it makes the request
// invalid.
bool OVRecoveryRequestIsValid(std::string_view bytes) { return bytes == OVRecoveryCommand; }

std::optional<OVRecoveryAnswer> OVRecoveryReadReply(std::string_view bytes, pid_t peerPID, OVRecoveryError* error) {
    Json reply;
    try {
        reply = json::parse(bytes);
    } catch (const DecodeError&) {
        // Not JSON: refused just below, as any reply that is no object.
    }
    if (!reply.is_object()) return setError(error, failed, "恢复通道响应不是有效字典"), std::nullopt;

    const auto success = reply.find("success");
    if (success == reply.end() || *success != true) {
        // Only the three codes known here are taken over; another one becomes failed. Likewise a
        // message above 200 UTF-16 units, or one that is no string, gives way to the default text.
        FailureCode code = failed;
        if (const auto c = reply.find("code"); c != reply.end() && c->is_string())
            for (const FailureCode known : {unavailable, untrusted, failed})
                if (c->get_ref<const std::string&>() == json::rawValue(known)) code = known;
        std::string message = "现有备用屏幕进程拒绝或无法确认恢复请求";
        if (const auto m = reply.find("message");
            m != reply.end() && m->is_string() && utf16Length(m->get<std::string>()) <= longestServerMessage)
            message = m->get<std::string>();
        if (error) *error = OVRecoveryError{code, message};
        return std::nullopt;
    }
    // OVRecoveryResponseIsValid
    const auto field = [&](const char* key, std::int64_t low, std::int64_t high) {
        const auto it = reply.find(key);
        return it != reply.end() && OVIntegerInRange(*it, low, high);
    };
    // Equal bounds demand that the reply names the pid the kernel reported for the peer. The size
    // limits are wider than the record's: a width of 100 passes here but fails later, since no
    // record that can be read would match it.
    if (!(field("version", 1, 1) && field("pid", peerPID, peerPID) && field("displayID", 1, 4294967295LL) &&
          field("width", 1, 65535) && field("height", 1, 65535)))
        return setError(error, failed, "恢复通道响应中的进程或显示器信息不一致"), std::nullopt;
    // A value such as 7.0 passes the checks above, so the numbers are fetched as double; integers
    // up to 4294967295 are exact in that type.
    return OVRecoveryAnswer{static_cast<std::uint32_t>(reply["displayID"].get<double>()),
                            static_cast<std::int64_t>(reply["width"].get<double>()),
                            static_cast<std::int64_t>(reply["height"].get<double>())};
}

std::optional<PeerToken> peerToken(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    if (length != sizeof credentials || credentials.pid <= 0) {
        // Set by hand, because getsockopt succeeded and left no error for the caller to tell the
        // cases apart.
        errno = EINVAL;
        return std::nullopt;
    }
    // The start time pins which process holds the pid; a peer that has ended is gone.
    const auto record = readProcessRecord(credentials.pid);
    if (!record || record->isZombie() || record->pid != credentials.pid) {
        errno = ESRCH;
        return std::nullopt;
    }
    return PeerToken{credentials.pid, credentials.uid, credentials.gid, record->startTicks};
}

std::optional<std::string> OVRecoverySocketPathForDirectory(const std::filesystem::path& directory,
                                                            OVRecoveryError* error) {
    if (directory.empty()) {
        setError(error, unavailable, "备用屏幕控制目录无效，无法使用恢复通道");
        return std::nullopt;
    }
    std::string path = (directory / "agent.sock").string();
    // A shortened path would name a different socket, so a path of 104 bytes is refused whole.
    if (path.size() > maximumSocketPath) {
        setError(error, unavailable, "备用屏幕控制通道路径超过本机 Unix socket 上限；未截断路径，恢复通道不可用");
        return std::nullopt;
    }
    return path;
}

OVRecoveryServer::~OVRecoveryServer() {
    // The socket file stays on disk; the next OVRecoveryServerStart for the directory removes it
    // after checking its type and owner.
    if (listenFD >= 0) ::close(listenFD);
}

// Returns a listening server, or null with the reason in *error. The provider must be callable,
// since it is asked once here, and the display should already be up: the identifier given now is
// the one later requests are held to.
std::unique_ptr<OVRecoveryServer> OVRecoveryServerStart(AgentContext& context, const std::filesystem::path& directory,
                                                        std::function<std::uint32_t()> provider, std::int64_t width,
                                                        std::int64_t height, std::uint32_t vendor,
                                                        std::uint32_t product, std::uint32_t serial,
                                                        OVRecoveryError* error) {
    const auto path = OVRecoverySocketPathForDirectory(directory, error);
    if (!path) return nullptr;
    sockaddr_un address{};
    if (!socketAddress(*path, address) || path->find('\0') != std::string::npos) {
        setError(error, unavailable, "备用屏幕控制通道路径无法识别");
        return nullptr;
    }
    struct stat st {};
    // lstat shows a link itself, not its target. Only a leftover socket of the real user is
    // removed; another kind of file or owner stops the start, and a missing path simply goes on.
    if (::lstat(path->c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return setError(error, unavailable, "拒绝清理符号链接形式的备用屏幕控制通道"), nullptr;
        if (!S_ISSOCK(st.st_mode))
            return setError(error, unavailable, "控制通道地址已被非套接字文件占用，拒绝清理"), nullptr;
        if (st.st_uid != context.realUser)
            return setError(error, unavailable, "控制通道套接字不属于当前用户，拒绝清理"), nullptr;
        if (::unlink(path->c_str()) != 0) return setError(error, unavailable, "无法清理旧的备用屏幕控制通道"), nullptr;
    } else if (errno != ENOENT) {
        return setError(error, unavailable, "无法检查备用屏幕控制通道地址"), nullptr;
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return setError(error, unavailable, "无法创建备用屏幕控制通道"), nullptr;
    if (!nonBlockingCloseOnExec(fd)) {
        ::close(fd);
        return setError(error, unavailable, "无法将备用屏幕控制通道设为非阻塞"), nullptr;
    }
    // bind creates the socket file under the umask, so group and others have no access even before
    // the chmod below. The umask belongs to the whole process and is put back at once.
    const mode_t previous = ::umask(077);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(previous);
    if (bound != 0) {
        ::close(fd);
        return setError(error, unavailable, "无法绑定备用屏幕控制通道（旧进程或路径被占用）"), nullptr;
    }
    // For failures after bind only: by then the socket file is this call's own and has to go along
    // with the descriptor.
    const auto abandon = [&](const char* message) {
        ::close(fd);
        ::unlink(path->c_str());
        setError(error, unavailable, message);
        return nullptr;
    };
    if (::chmod(path->c_str(), 0600) != 0) return abandon("无法设置备用屏幕控制通道权限");
    if (::lstat(path->c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != context.realUser ||
        (st.st_mode & 07777) != 0600)
        return abandon("备用屏幕控制通道类型或权限不符合要求");
    // Listening comes last, so connections are refused until owner, type and mode have been
    // confirmed.
    if (::listen(fd, listenBacklog) != 0) return abandon("无法监听备用屏幕控制通道");

    std::unique_ptr<OVRecoveryServer> server(new OVRecoveryServer(context));
    server->displayIDProvider = std::move(provider);
    // If the provider gives 0 here, displayIsReady turns down each later request, even when a
    // display comes online afterwards.
    server->expectedDisplayID = server->displayIDProvider();
    server->width = width;
    server->height = height;
    server->vendor = vendor;
    server->product = product;
    server->serial = serial;
    server->listenFD = fd;
    server->directory = directory;
    server->socketPath = *path;
    return server;
}

// Does not wait for a client to arrive: the poll has a timeout of 0, and one call serves at most
// one client, so the serving loop has to call it repeatedly. Once a client is accepted, waits on
// its socket are bounded by handleClient's deadline.
void OVRecoveryServerPoll(OVRecoveryServer& server) {
    if (server.listenFD < 0) return;
    pollfd p{server.listenFD, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || (n > 0 && (p.revents & (POLLERR | POLLNVAL)))) {
        ::close(server.listenFD);
        // The value -1 makes later polls return at once and keeps the destructor from closing the
        // descriptor a second time.
        server.listenFD = -1;
        logWarning(server.context_, "备用屏幕控制通道监听失效；现用画面保持不变");
        return;
    }
    if (n == 0 || !(p.revents & POLLIN)) return;
    // On Linux an accepted socket does not inherit non-blocking mode from the listener, so it is
    // requested here; without it a silent client would block the read past its deadline.
    const int client = ::accept4(server.listenFD, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) return;
    server.handleClient(client);
    ::close(client);
}

bool OVRecoveryServer::displayIsReady() {
    if (!displayIDProvider) return false;
    const std::uint32_t id = displayIDProvider();
    if (id == 0 || id != expectedDisplayID) return false;
    // The identifier alone does not tell which display is behind it, so vendor, model and serial
    // must match as well.
    const auto display = context_.platform.onlineDisplay(id);
    return display && display->vendor == vendor && display->model == product && display->serial == serial;
}

void OVRecoveryServer::handleClient(int fd) {
    // One budget of 500 ms runs from here through the request, the record and the reply. It bounds
    // the waits on the socket and is looked at again before the record is written.
    const std::int64_t deadline = OVMonotonicNow() + clientMillis * 1000000;
    // A peer of another user gets no answer at all.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer ||
        peer.uid != context_.realUser)
        return;

    char buffer[requestBuffer];
    const ssize_t n = OVReadLine(fd, buffer, sizeof buffer, deadline);
    if (n < 0) return OVSendFailure(fd, "未能读取完整的恢复请求", deadline);
    if (!OVRecoveryRequestIsValid(std::string_view(buffer, static_cast<std::size_t>(n))))
        return OVSendFailure(fd, "恢复请求格式无效", deadline);
    if (!displayIsReady()) return OVSendFailure(fd, "备用屏幕已下线或显示器编号无法确认", deadline);
    // A failure can still go out after the deadline: OVWriteAll tries send at least once and gives
    // up only when it would have to wait.
    if (OVRemainingMilliseconds(deadline) == 0) return OVSendFailure(fd, "恢复请求处理超出时限", deadline);

    const OVRecoveryAgentRecord record{context_.pid, displayIDProvider(), width, height, serial, 1};
    std::string writeError;
    if (OVRemainingMilliseconds(deadline) == 0 ||
        !OVRecoveryWriteAgentRecord(directory, record.toJson(), context_.realUser, &writeError))
        return OVSendFailure(fd, "无法写入备用屏幕状态记录", deadline);
    // Success is reported only once the file, read through the same checks the client uses, holds
    // these values.
    const auto back = OVRecoveryReadAgentRecord(directory, context_.realUser);
    if (!back || !OVRecoveryAgentRecordMatches(*back, record, serial))
        return OVSendFailure(fd, "无法核对刚刚写入的备用屏幕状态记录", deadline);

    Json o = Json::object();
    o["displayID"] = record.displayID;
    o["height"] = record.height;
    o["pid"] = record.pid;
    o["success"] = true;
    o["version"] = 1;
    o["width"] = record.width;
    OVWriteAll(fd, OVJSONLine(o), deadline);
}

std::optional<Json> OVRecoverVirtualDisplayInDirectory(AgentContext& context, const std::filesystem::path& directory,
                                                       OVRecoveryError* error) {
    // A single budget of 2000 ms covers connecting, sending and waiting for the reply, four times
    // what the server grants one client.
    const std::int64_t deadline = OVMonotonicNow() + exchangeMillis * 1000000;
    const auto path = OVRecoverySocketPathForDirectory(directory, error);
    if (!path) return std::nullopt;
    sockaddr_un address{};
    if (!socketAddress(*path, address) || path->find('\0') != std::string::npos)
        return setError(error, unavailable, "备用屏幕控制通道路径无法识别"), std::nullopt;

    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return setError(error, unavailable, "无法创建恢复通道客户端"), std::nullopt;
    // Closed on every path below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (!nonBlockingCloseOnExec(fd)) return setError(error, unavailable, "无法将恢复通道设为非阻塞"), std::nullopt;

    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN)
            return setError(error, unavailable,
                            "现有备用屏幕进程未提供恢复通道（可能为旧版本）；未尝试结束、重建或调整它"),
                   std::nullopt;
        if (OVWait(fd, POLLOUT, deadline) != 1)
            return setError(error, unavailable, "连接备用屏幕恢复通道超时；未更改现用画面"), std::nullopt;
        // Being writable only says that the connection attempt has ended; SO_ERROR tells whether
        // it succeeded.
        int pending = 0;
        socklen_t length = sizeof pending;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0)
            return setError(error, unavailable, "现有备用屏幕进程未提供可用的恢复通道；未尝试结束、重建或调整它"),
                   std::nullopt;
    }

    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials ||
        credentials.uid != context.realUser)
        return setError(error, untrusted, "恢复通道对端不是当前用户"), std::nullopt;
    const pid_t peerPID = credentials.pid;
    if (peerPID <= 0) return setError(error, untrusted, "无法取得恢复通道对端的进程标识"), std::nullopt;
    const auto token = peerToken(fd);
    if (!token || token->pid != peerPID)
        return setError(error, untrusted, "无法取得恢复通道对端的进程身份"), std::nullopt;

    // Keeps the process generation seen during the check, for comparison once the reply has
    // arrived.
    OVRecoveryProcessGeneration generation;
    if (!OVRecoveryAuditTokenTrusted(*token, &generation,
                                     [&context](const std::string& text) { logWarning(context, text); }))
        return setError(error, untrusted, "恢复通道对端并非可信的本应用显示助手"), std::nullopt;
    // The peer's token is read again before the first byte is sent, so that the check just made
    // applies to the process still at the other end.
    if (OVRecoveryRereadPeerToken(fd, *token) != Reread::unchanged)
        return setError(error, untrusted, "恢复通道对端在核验期间发生变化"), std::nullopt;

    if (OVRemainingMilliseconds(deadline) == 0 || !OVWriteAll(fd, OVRecoveryCommand, deadline))
        return setError(error, failed, "无法向现有备用屏幕进程发送恢复请求"), std::nullopt;
    std::string buffer(replyBuffer, '\0');
    // A reply with no line feed within 16384 bytes, or none before the deadline, is refused.
    const ssize_t n = OVReadLine(fd, buffer.data(), buffer.size(), deadline);
    if (n < 0) return setError(error, failed, "等待恢复通道响应超时或响应不完整"), std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));

    const auto reread = OVRecoveryRereadPeerToken(fd, *token);
    const auto after = OVRecoveryReadProcessGeneration(peerPID);
    // Unlike the check before sending, this one also accepts a peer found gone, since the server
    // closes its end as soon as it has replied. The generation read by pid must still equal the
    // earlier one, which rules out a pid passed on to another process.
    if ((reread != Reread::unchanged && reread != Reread::gone) || !after ||
        !OVRecoveryProcessGenerationEqual(*after, generation))
        return setError(error, untrusted, "恢复通道对端在通信期间发生变化，恢复结果未确认"), std::nullopt;

    const auto answer = OVRecoveryReadReply(buffer, peerPID, error);
    if (!answer) return std::nullopt;
    const auto displayID = answer->displayID;
    // The reply is not enough: the client looks the display up itself and requires the spare
    // display's identity.
    const auto display = context.platform.onlineDisplay(displayID);
    if (!display || !isSpareDisplay(*display, context.realUser))
        return setError(error, failed, "备用屏幕当前不在线或实际显示器身份不匹配"), std::nullopt;

    // The serial member is not compared, so it stays 0; the match uses spareSerial instead. The
    // record read from disk, not the reply, then goes into the result.
    const OVRecoveryAgentRecord expected{peerPID, displayID, answer->width, answer->height, 0, 1};
    const auto record = OVRecoveryReadAgentRecord(directory, context.realUser);
    if (!record || !OVRecoveryAgentRecordMatches(*record, expected, spareSerial(context.realUser)))
        return setError(error, failed, "恢复后的状态记录无法与当前备用屏幕核对"), std::nullopt;

    Json result = Json::object();
    result["agent"] = record->toJson();
    result["recovered"] = true;
    result["success"] = true;
    result["version"] = 1;
    result["virtualID"] = displayID;
    result["virtualReady"] = true;
    return result;
}

}  // namespace zd::native

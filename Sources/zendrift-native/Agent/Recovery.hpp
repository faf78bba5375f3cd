#pragma once

// The recovery socket agent.sock: the serving agent rewrites agent.json on the one request
// "repair-record", and virtual-recover asks for it after proving that the peer is this agent.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Support/FailureCode.hpp"
#include "Support/Json.hpp"
#include "zendrift-native/Agent/Agent.hpp"
#include "zendrift-native/Agent/Trust.hpp"

namespace zd::native {

// An error of the recovery channel: a failure code and a message.
struct OVRecoveryError {
    FailureCode code = FailureCode::virtualRecoveryFailed;
    std::string message;
};

inline constexpr const char* OVRecoveryCommand = "repair-record\n";

// The socket path of a directory (at most 103 bytes, never shortened).
std::optional<std::string> OVRecoverySocketPathForDirectory(const std::filesystem::path& directory,
                                                            OVRecoveryError* error);

class OVRecoveryServer {
public:
    ~OVRecoveryServer();
    OVRecoveryServer(const OVRecoveryServer&) = delete;
    OVRecoveryServer& operator=(const OVRecoveryServer&) = delete;

    std::function<std::uint32_t()> displayIDProvider;
    std::uint32_t expectedDisplayID = 0;
    std::int64_t width = 0, height = 0;
    std::uint32_t vendor = 0, product = 0, serial = 0;
    int listenFD = -1;
    std::filesystem::path directory;
    std::string socketPath;

    bool displayIsReady();
    void handleClient(int fd);

private:
    friend std::unique_ptr<OVRecoveryServer> OVRecoveryServerStart(AgentContext&, const std::filesystem::path&,
                                                                   std::function<std::uint32_t()>, std::int64_t,
                                                                   std::int64_t, std::uint32_t, std::uint32_t,
                                                                   std::uint32_t, OVRecoveryError*);
    friend void OVRecoveryServerPoll(OVRecoveryServer& server);
    explicit OVRecoveryServer(AgentContext& context) : context_(context) {}
    AgentContext& context_;
};

std::unique_ptr<OVRecoveryServer> OVRecoveryServerStart(AgentContext& context, const std::filesystem::path& directory,
                                                        std::function<std::uint32_t()> provider, std::int64_t width,
                                                        std::int64_t height, std::uint32_t vendor,
                                                        std::uint32_t product, std::uint32_t serial,
                                                        OVRecoveryError* error);
// Serves at most one waiting client, never waiting for one to arrive.
void OVRecoveryServerPoll(OVRecoveryServer& server);

// The client: the reply object of virtual-recover, or absent with the error.
std::optional<Json> OVRecoverVirtualDisplayInDirectory(AgentContext& context, const std::filesystem::path& directory,
                                                       OVRecoveryError* error);

// The server's check of the bytes read for a request: exactly the request line, nothing more.
bool OVRecoveryRequestIsValid(std::string_view bytes);

// The client's reading of the server's reply line: the repaired display and size, or the error
// the reply stands for. peerPID is the server process the reply must name.
struct OVRecoveryAnswer {
    std::uint32_t displayID = 0;
    std::int64_t width = 0, height = 0;
};
std::optional<OVRecoveryAnswer> OVRecoveryReadReply(std::string_view bytes, pid_t peerPID, OVRecoveryError* error);

// The peer of a connected Unix socket as the kernel recorded it.
std::optional<PeerToken> peerToken(int fd);

}  // namespace zd::native

// zendrift-usb: carries the iPad's own screen-sharing connection over the USB cable, through the
// system's usbmuxd, to the Mac's screen-sharing server on 127.0.0.1:5900.
//   zendrift-usb --list         the attached iPads as one JSON line
//   zendrift-usb --udid ID      relays for that iPad for good, one connection at a time
// Every refusal is the same sentence on standard error and exit status 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/ChildProcess.hpp"
#include "Platform/Paths.hpp"
#include "Shared/Links/USBMux.hpp"
#include "Shared/Links/USBRelay.hpp"
#include "Support/Json.hpp"
#include "Support/Output.hpp"

namespace {

using namespace zd;
using namespace zd::shared;

constexpr std::string_view failureText = "USB 设备检查失败，请检查数据线和信任。\n";
constexpr std::uint16_t screenSharingPort = 5900;
constexpr auto passPause = std::chrono::seconds(2);

int refuse() {
    std::fwrite(failureText.data(), 1, failureText.size(), stderr);
    return 1;
}

std::string muxSocket() { return (systemRoot() / "var" / "run" / "usbmuxd").string(); }

// Closes the descriptor when the pass is over, whichever way it ends.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The connection to the screen-sharing server; throws MuxError(unavailable) when there is none.
int localScreen() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw USBMux::MuxError(MuxErrorCase::unavailable);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(screenSharingPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw USBMux::MuxError(MuxErrorCase::unavailable);
    }
    return fd;
}

int list() {
    try {
        Json devices = Json::array();
        for (const auto& device : USBMux::list(muxSocket())) devices.push_back(device.toJson());
        output::writeLine(json::dumpCompact(devices));
        return 0;
    } catch (const std::exception&) {
        return refuse();
    }
}

// One pass: find the iPad, reach its port and the screen-sharing server, relay until either ends.
void pass(const std::string& wanted) {
    try {
        const auto devices = USBMux::list(muxSocket());
        for (const auto& device : devices) {
            if (USBMux::normalized(device.id) != wanted) continue;
            const Descriptor iPad(USBMux::connectDevice(device.deviceID, USBMux::defaultPort, muxSocket()));
            const Descriptor screen(localScreen());
            USBRelay::relay(iPad.get(), screen.get(), [] { return true; });
            return;
        }
    } catch (const std::exception&) {
        // Whatever is missing, the next pass looks again.
    }
}

[[noreturn]] void serve(const std::string& wanted) {
    for (;;) {
        pass(wanted);
        std::this_thread::sleep_for(passPause);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Writes to a peer that has gone fail with EPIPE instead of ending the relay.
    ignoreBrokenPipes();
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--list") return list();
    if (args.size() == 2 && args[0] == "--udid") {
        if (!USBMux::validID(args[1])) return refuse();
        serve(USBMux::normalized(args[1]));
    }
    return refuse();
}

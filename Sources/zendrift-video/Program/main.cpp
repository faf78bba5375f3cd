// zendrift-video: serves the paired iPad a video session of this Mac's screen over Wi-Fi and USB.
// It takes no arguments; the controller that started it reads its standard output and error.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "Platform/ChildProcess.hpp"
#include "Platform/Paths.hpp"
#include "Support/Output.hpp"
#include "Support/Queue.hpp"
#include "zendrift-video/Service/VideoService.hpp"

int main(int argc, char** argv) {
    using namespace zd;
    // A peer that has gone makes a send fail with EPIPE instead of ending the service.
    ignoreBrokenPipes();
    // The control tool is found beside the path the service was started by.
    std::error_code ignored;
    const std::filesystem::path helper =
        argc > 0 && argv[0][0] != '\0' ? std::filesystem::absolute(argv[0], ignored) : executablePath();

    auto queue = std::make_shared<Queue>(std::string(video::videoQueueLabel));
    auto service = video::VideoService::make({
        .queue = queue,
        .peerServices = [helper] { return video::VideoPeerServices::standard(helper); },
    });
    if (!queue->sync([&] { return service->start(); })) {
        std::fwrite(video::videoStartFailure.data(), 1, video::videoStartFailure.size(), stderr);
        std::fflush(nullptr);
        std::_Exit(1);
    }
    output::writeLine(video::videoStartLine);
    // The queue's own thread serves from here on; this one only waits.
    for (;;) ::pause();
}

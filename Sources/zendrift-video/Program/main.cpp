// zendrift-video: serves the paired iPad a video session of this Mac's screen over Wi-Fi and USB.
// It takes no arguments; the controller that started it reads its standard output and error.
#include <filesystem>

#include "Platform/ChildProcess.hpp"
#include "Platform/Paths.hpp"
#include "zendrift-video/Service/VideoService.hpp"

// For the leak check of the sanitized build: the encoder library keeps a few buffers of every
// encoder it opened until the process ends, and the standard error the controller reads carries
// only real reports.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

int main(int argc, char** argv) {
    using namespace zd;
    // A peer that has gone makes a send fail with EPIPE instead of ending the service.
    ignoreBrokenPipes();
    // The control tool is found beside the path the service was started by.
    std::error_code ignored;
    const std::filesystem::path helper =
        argc > 0 && argv[0][0] != '\0' ? std::filesystem::absolute(argv[0], ignored) : executablePath();
    return video::runVideoService(helper);
}

// fuzz-deps: zd_control_cli
// A command line is whatever a person, a script or the video service typed: words separated here
// by NUL bytes. Parsing never throws; a request it lets through encodes and either passes the
// request's validation or is refused by it with a ControllerFailure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zendriftctl/CommandLine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zd;
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0) words.push_back(word);

    const auto line = ctl::CommandLine::parse(words);
    if (line.kind != ctl::CommandLine::Kind::request) return 0;
    if (!core::isControlCommand(line.command)) std::abort();
    const Date now{800000000};
    const auto request = line.request(now);
    (void)json::dumpPretty(request.toJson());
    try {
        request.validate(now);
    } catch (const core::ControllerFailure&) {
    }
    return 0;
}

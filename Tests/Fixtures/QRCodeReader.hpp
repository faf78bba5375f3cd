#pragma once
// Reads a picture's QR code with zbarimg, as a phone's camera would.

#include <filesystem>
#include <string>

#include "Platform/SystemJobs.hpp"
#include "Support/Text.hpp"

namespace zd::testing {

// zbarimg's run over the picture: status 0 with the code's text (trimmed) when it found one. Only
// QR codes are looked for: the modules of a code can also read as a one-dimensional barcode,
// which would add a line of digits. Its D-Bus message stays off: where no system bus runs it
// would complain of one on standard error after each code.
inline platform::CapturedRun readQRCode(const std::filesystem::path& picture) {
    auto run = platform::capture(
        {"zbarimg", "--quiet", "--raw", "--nodbus", "-Sdisable", "-Sqrcode.enable", picture.string()});
    run.output = text::trimWhiteSpace(run.output);
    return run;
}

}  // namespace zd::testing

#pragma once
// Reads a picture's QR code with zbarimg, as a phone's camera would.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Platform/SystemJobs.hpp"
#include "Support/Text.hpp"

namespace zd::testing {

// The text of the QR code in the picture. Only QR codes are looked for: the modules of a code can
// also read as a one-dimensional barcode, which would add a line of digits.
inline std::string scanQRCode(const std::filesystem::path& picture) {
    const auto run =
        platform::capture({"zbarimg", "--quiet", "--raw", "--nodbus", "-Sdisable", "-Sqrcode.enable", picture.string()});
    EXPECT_EQ(run.status, 0) << run.output;
    return text::trimWhiteSpace(run.output);
}

}  // namespace zd::testing

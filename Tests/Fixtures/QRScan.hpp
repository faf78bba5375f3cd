#pragma once
// Reads a picture's QR code with zbarimg in a test, which fails when none is found.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Tests/Fixtures/QRCodeReader.hpp"

namespace zd::testing {

// The text of the QR code in the picture.
inline std::string scanQRCode(const std::filesystem::path& picture) {
    const auto run = readQRCode(picture);
    EXPECT_EQ(run.status, 0) << run.output;
    return run.output;
}

}  // namespace zd::testing

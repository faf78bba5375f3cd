#pragma once

// A private scratch folder for one test (mkdtemp: 0700, unguessable), removed with everything in it.
// Its path is short ("/tmp/PREFIX-XXXXXX" unless another parent is given), so that a socket path
// below it stays within the socket address limit.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace zd::testing {

class PrivateFolder {
public:
    explicit PrivateFolder(const std::string& prefix = "zd", const std::filesystem::path& parent = "/tmp") {
        std::string name = (parent / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp");
        path_ = name;
    }
    ~PrivateFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace zd::testing

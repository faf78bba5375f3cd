#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Support/SafeFile.hpp"

namespace zd::testing {

// A store of one file (anything with a `url`) in a storage root that does not exist yet, inside a
// private temporary folder.
template <class Store>
class StoreFileTest : public ::testing::Test {
protected:
    explicit StoreFileTest(const char* name) : store_{root_ / name} {}

    // Puts bytes at the store's path directly, past every check of the store.
    void plant(const std::string& bytes) const {
        files::ensureDirectory(root_).writeAtomic(store_.url.filename().string(), bytes);
    }

    files::TemporaryDirectory tmp_ = files::TemporaryDirectory::create("zendrift-test-");
    std::filesystem::path root_ = tmp_.path() / "Zendrift Controller";
    Store store_;
};

}  // namespace zd::testing

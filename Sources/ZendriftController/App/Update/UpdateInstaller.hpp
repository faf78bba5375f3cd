#pragma once

// Installing a downloaded archive over the running bundle: the signature is checked on the whole
// archive first, the tree is unpacked into a staging folder beside the bundle, the staged tree must
// hold the controller, then one atomic exchange swaps it with the bundle and the old tree is
// removed. Until the exchange the bundle is untouched; a failure at any step before it leaves the
// old tree whole and removes the staging folder.

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace zd::controller::update {

class UpdateInstaller {
public:
    static constexpr std::string_view controllerPath = "Contents/MacOS/zendrift-controller";

    enum class Step { verified, staged, checked, swapped };

    explicit UpdateInstaller(std::filesystem::path bundle) : bundle_(std::move(bundle)) {}

    // Throws UpdateFailure: 3001 or 3002 for the signature, 2001 for an archive or a tree that
    // cannot be installed.
    void install(std::span<const unsigned char> archive, std::string_view publicKey, std::string_view signature);

    // Told after each step; a test throws here to fail the installation at that point.
    std::function<void(Step)> afterStep;

private:
    std::filesystem::path bundle_;
};

}  // namespace zd::controller::update
